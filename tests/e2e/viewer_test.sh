#!/usr/bin/env bash
# A viewer against the host (the release's under Wine, or the native Linux host): pairing and
# pictures, a wrong PIN, discovery, and under Wine the video stream through the ffmpeg stand-in
# (which accepts the first hardware encoder).
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW (the native build comes first in make test)"
stop_host
trap stop_host EXIT
clean_data
log="$(log_dir)/host.log"
work=$(mktemp -d)
# The desktop must show something: a black screen is never taken for a picture at first.
xsetroot -solid '#3a6ea5' 2>/dev/null || fail "xsetroot"

"${HOST[@]}" >/dev/null 2>&1 &
wait_port 7420 60 || fail "viewer port 7420 never accepted"
wait_port 7430 30 || fail "web port never accepted"
pin=$(host_pin)

echo "== pictures (version 0)"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 3 --seconds 30 --out "$work/pics" >"$work/v0.out" 2>&1
st=$?
[ $st = 0 ] || fail "zcview --version 0 exited $st: $(cat "$work/v0.out")"
n=$(ls "$work/pics" | grep -c '^frame-.*\.jpg$')
[ "$n" -ge 3 ] || fail "expected 3 pictures, got $n: $(cat "$work/v0.out")"
identify "$work/pics/frame-000001.jpg" >/dev/null || fail "picture does not decode"

echo "== wrong PIN"
wrong=$([ "$pin" = 000000 ] && echo 000001 || echo 000000)
"$ZC_ZCVIEW" 127.0.0.1 --pin "$wrong" --version 0 --frames 1 >"$work/bad.out" 2>&1
st=$?
[ $st = 2 ] || fail "wrong PIN gave status $st: $(cat "$work/bad.out")"
grep -q 'rejected connection from .* wrong PIN' "$log" || fail "no wrong-PIN line in host.log"

echo "== discovery"
reply=$(python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"ZCST?", ("127.0.0.1", 7421))
print(s.recvfrom(512)[0].decode())
PY
)
[[ "$reply" == "ZCST!7420|"*"|"* ]] || fail "discovery reply '$reply'"

if [ "$NATIVE" = 1 ]; then
  # The release's ffmpeg stand-in is a Windows program; the native host probes the system's
  # ffmpeg, which has no hardware encoder on a test machine.
  rm -rf "$work"
  echo "PASS"
  exit 0
fi

echo "== video (version 3)"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --frames 40 --seconds 60 --out "$work/video" >"$work/v3.out" 2>&1
st=$?
[ $st = 0 ] || fail "zcview --version 3 exited $st: $(cat "$work/v3.out")"
grep -q 'mode=video' "$work/v3.out" || fail "no mode=video: $(cat "$work/v3.out")"
[ -s "$work/video/video.h264" ] || fail "no video.h264: $(ls "$work/video")"
probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,nb_read_frames \
        -of csv=p=0 "$work/video/video.h264")
echo "ffprobe: $probe"
IFS=, read -r codec w h frames <<<"$probe"
[ "$codec" = h264 ] && [ "$w" = 640 ] && [ "$h" = 360 ] || fail "stream $probe"
[ "$frames" -ge 39 ] || fail "decoded $frames frames of 40"

rm -rf "$work"
echo "PASS"
