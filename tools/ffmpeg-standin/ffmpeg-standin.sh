#!/bin/bash
# Test stand-in for the Windows ffmpeg.exe on Linux. Link it as "ffmpeg" into a folder on PATH.
# The Windows screen inputs become a moving test picture of the real ffmpeg, paced in real time;
# every other argument goes through unchanged, so the real encoder, scaler and bitstream filters
# run. The ddagrab input delivers GPU frames that the chain downloads; the test picture is in
# memory already, so the leading "hwdownload," of the filter chain is dropped for it.
#   -f gdigrab -framerate F ... -video_size WxH -i desktop  ->  testsrc2 of WxH at F
#   -f lavfi -i ddagrab=...:framerate=F:...                 ->  testsrc2 of ZC_STANDIN_SIZE (640x360) at F
# Test switches, from the environment:
#   ZC_STANDIN_FFMPEG  the real program (default /usr/bin/ffmpeg)
#   ZC_STANDIN_LOG     file that gets each run's arguments, one line per run
#   ZC_STANDIN_NO_DDA  non-empty: ddagrab runs fail at once, as on a PC without desktop duplication
#   ZC_STANDIN_ENC     blank-separated name=real pairs: encoder names run as another encoder
#   ZC_STANDIN_STALL   seconds after which the run stops producing output without ending
real=${ZC_STANDIN_FFMPEG:-/usr/bin/ffmpeg}
[ -n "$ZC_STANDIN_LOG" ] && printf '%s\n' "$*" >> "$ZC_STANDIN_LOG"
out=()
dda=0
while [ $# -gt 0 ]; do
  case "$1" in
  -f)
    if [ "$2" = gdigrab ]; then
      shift 2
      rate=30 size=640x360
      while [ $# -gt 1 ] && [ "$1" != -i ]; do
        case "$1" in
        -framerate) rate=$2 ;;
        -video_size) size=$2 ;;
        esac
        shift 2
      done
      if [ "$2" != desktop ]; then
        echo "ffmpeg stand-in: gdigrab input must be desktop" >&2
        exit 1
      fi
      shift 2
      out+=(-f lavfi -i "testsrc2=size=$size:rate=$rate,realtime")
      continue
    fi
    if [ "$2" = lavfi ] && [ "$3" = -i ] && [[ "$4" == ddagrab=* ]]; then
      if [ -n "$ZC_STANDIN_NO_DDA" ]; then
        echo "ffmpeg stand-in: desktop duplication is not available" >&2
        exit 1
      fi
      rate=$(sed -n 's/.*framerate=\([0-9]*\).*/\1/p' <<<"$4")
      out+=(-f lavfi -i "testsrc2=size=${ZC_STANDIN_SIZE:-640x360}:rate=${rate:-30},realtime")
      dda=1
      shift 4
      continue
    fi
    out+=("$1" "$2")
    shift 2
    ;;
  -vf)
    chain=$2
    [ $dda = 1 ] && chain=${chain#hwdownload,}
    out+=(-vf "$chain")
    shift 2
    ;;
  -c:v)
    enc=$2
    for pair in $ZC_STANDIN_ENC; do
      [ "${pair%%=*}" = "$enc" ] && enc=${pair#*=}
    done
    out+=(-c:v "$enc")
    shift 2
    ;;
  *)
    out+=("$1")
    shift
    ;;
  esac
done
if [ -n "$ZC_STANDIN_STALL" ]; then
  # Stops this very process (ffmpeg after the exec below) once, if it is still that program.
  me=$$
  (sleep "$ZC_STANDIN_STALL"; grep -q ffmpeg "/proc/$me/cmdline" 2>/dev/null && kill -STOP "$me") \
    </dev/null >/dev/null 2>&1 &
fi
exec "$real" "${out[@]}"
