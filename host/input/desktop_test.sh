#!/usr/bin/env bash
# Drives the input probe under Wine and checks the results with the X tools: the pointer with
# xdotool, the clipboard with xclip. Runs inside a Wine session (DISPLAY set, wineserver up).
set -uo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
wine_exec="$here/../../scripts/wine-exec"
work=$(mktemp -d /tmp/zc-input-desktop.XXXXXX)
fails=0
passes=0
watch_pid=""

cleanup() {
  if [ -n "$watch_pid" ]; then kill "$watch_pid" 2>/dev/null; wait "$watch_pid" 2>/dev/null; fi
  exec 3>&-
  for p in "${xclips[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME CONDITION-RESULT
  if [ "$2" = 0 ]; then passes=$((passes + 1)); echo "ok: $1"
  else fails=$((fails + 1)); echo "FAILED: $1"; fi
}

probe() { "$wine_exec" "$probe" "$@"; }

xget() { xclip -selection clipboard -o 2>/dev/null; }
# Puts a file's text on the X clipboard: an xclip of our own serves it until another program
# takes the selection (or the cleanup ends it); returns once the X clipboard gives it back.
xclips=()
xput() {
  xclip -quiet -selection clipboard -i "$1" >/dev/null 2>&1 &
  xclips+=($!)
  for _ in $(seq 1 100); do xget | cmp -s - "$1" && return 0; sleep 0.05; done
  return 1
}

# Waits up to 5 s for file $1 to exist.
wait_file() {
  for _ in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

# ---- pointer
read -r sw sh < <(xdotool getdisplaygeometry)
pointer_at() {
  eval "$(xdotool getmouselocation --shell)"
  [ "$X" = "$1" ] && [ "$Y" = "$2" ]
}
# Xvfb starts with the pointer at the centre, so go elsewhere first.
probe move 200 0.25 0.75
pointer_at $((sw / 4)) $((sh * 3 / 4)); check "whole desktop (0.25, 0.75)" $?
probe move 0 0.5 0.5
pointer_at $((sw / 2)) $((sh / 2)); check "monitor 0 (0.5, 0.5) puts the X pointer at the centre" $?
probe move 0 nan 0.1
pointer_at $((sw / 2)) $((sh / 2)); check "a coordinate that is not a number leaves the pointer alone" $?
probe move 200 0.1 inf
pointer_at $((sw / 2)) $((sh / 2)); check "an infinite coordinate leaves the pointer alone" $?

# ---- clipboard, PC side set by a viewer
printf 'caf\xc3\xa9 \xf0\x9f\x98\x80\nsecond line' > "$work/viewer1"
probe set "$work/viewer1"
xget > "$work/got1"
cmp -s "$work/viewer1" "$work/got1"; check "setClipboard text is what xclip prints" $?

# ---- clipboard task
printf 'there at start' > "$work/start"; xput "$work/start"
mkdir -p "$work/out"
mkfifo "$work/cmd"
probe watch "$work/out" < "$work/cmd" > "$work/log" 2>&1 &
watch_pid=$!
exec 3> "$work/cmd"
for _ in $(seq 1 200); do grep -q '^ready' "$work/log" && break; sleep 0.05; done
grep -q '^ready' "$work/log"; check "watcher started" $?

printf 'copied on the PC' > "$work/t1"; xput "$work/t1"
wait_file "$work/out/msg1" && cmp -s "$work/t1" "$work/out/msg1"
check "text put with xclip reaches the viewer queue, and the start content does not" $?

head -c 60000 /dev/zero | tr '\0' 'x' > "$work/t2"; xput "$work/t2"
wait_file "$work/out/msg2" && cmp -s "$work/t2" "$work/out/msg2"; check "60,000 bytes are sent" $?

head -c 60001 /dev/zero | tr '\0' 'y' > "$work/t3"; xput "$work/t3"
sleep 2
printf 'marker one' > "$work/t4"; xput "$work/t4"
wait_file "$work/out/msg3" && cmp -s "$work/t4" "$work/out/msg3"; check "60,001 bytes are not sent" $?

printf 'from the headset' > "$work/viewer2"
echo "set $work/viewer2" >&3
for _ in $(seq 1 100); do [ "$(xget)" = "from the headset" ] && break; sleep 0.05; done
[ "$(xget)" = "from the headset" ]; check "viewer text is on the X clipboard" $?
sleep 1.5
xput "$work/viewer2"
sleep 1.5
printf 'marker two' > "$work/t5"; xput "$work/t5"
wait_file "$work/out/msg4" && cmp -s "$work/t5" "$work/out/msg4"
check "viewer text is not echoed, nor sent when copied again" $?
[ ! -e "$work/out/msg5" ]; check "nothing else was sent" $?

echo quit >&3
wait "$watch_pid"; watch_pid=""
if [ $fails -ne 0 ]; then echo "--- watcher output"; cat "$work/log"; fi
echo "$passes passed, $fails failed"
[ $fails -eq 0 ]
