#!/usr/bin/env bash
# The gamepad end to end under Wine, which has no gamepad bus: the release loads zcpad.dll on the
# first gamepad message (its open fails, the host runs on); a release without zcpad.dll and one
# whose file check fails load no library; in every case the viewer is told "pad=0" and the
# buttons are logged. Which libraries the host loads is read from Wine's loader trace.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW (the native build comes first in make test)"
work=$(mktemp -d)
stop_host
trap 'stop_host; rm -rf "$work"' EXIT
log="$(data_dir)/host.log"

# release NAME: a copy of the release folder to spoil.
release() {
  cp -r "$ZC_DIST" "$work/$1"
  echo "$work/$1"
}

# run_case NAME FOLDER LOADS: the host from FOLDER with a viewer sending gamepad states; LOADS is
# yes when zcpad.dll must have been loaded, no when it must not.
run_case() {
  local name=$1 folder=$2 loads=$3 out="$work/$1.out" trace="$work/$1.trace" pin st
  echo "== $name"
  clean_data
  WINEDEBUG=+loaddll wine "$folder/Zephyrcast-Host.exe" >/dev/null 2>"$trace" &
  wait_port 7420 60 || fail "$name: viewer port 7420 never accepted"
  wait_port 7430 30 || fail "$name: web port never accepted"
  pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$(data_dir)/config.json")
  # The echo comes back only after every message before it was handled.
  "$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --seconds 1 \
    --send G:0x1000,255,0,-32768,32767,0,0 --send G:0x1000,255,0,0,0,0,0 --send G:0,0,0,0,0,0,0 \
    --send N:01020304 >"$out" 2>&1
  st=$?
  [ $st = 0 ] || fail "$name: zcview exited $st: $(cat "$out")"
  grep -qx 'info pad=0' "$out" || fail "$name: no pad=0: $(cat "$out")"
  grep -qx 'echo 01020304' "$out" || fail "$name: gamepad messages not all handled: $(cat "$out")"
  grep -q '^rumble' "$out" && fail "$name: vibration without a controller: $(cat "$out")"
  [ "$(grep -c 'gamepad buttons 0x1000 lt 255 rt 0$' "$log")" = 1 ] || fail "$name: button log: $(cat "$log")"
  grep -q 'gamepad buttons 0x0000 lt 0 rt 0$' "$log" || fail "$name: release not logged"
  grep -q 'PANIC' "$log" && fail "$name: $(grep PANIC "$log")"
  # Still serving after the viewer's gamepad use.
  "$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --seconds 1 --send G:0x0010,0,0,0,0,0,0 \
    --send N:05060708 >"$out.2" 2>&1 || fail "$name: second viewer: $(cat "$out.2")"
  grep -qx 'echo 05060708' "$out.2" || fail "$name: second viewer got no echo: $(cat "$out.2")"
  curl -sf -m 5 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/state >/dev/null || fail "$name: host gone"
  if [ "$loads" = yes ]; then
    grep -qi 'loaded.*zcpad\.dll' "$trace" || fail "$name: zcpad.dll was never loaded"
    [ "$(grep -ci 'loaded.*zcpad\.dll' "$trace")" = 1 ] || fail "$name: zcpad.dll loaded more than once"
  else
    grep -qi 'loaded.*zcpad\.dll' "$trace" && fail "$name: zcpad.dll was loaded: $(grep -i zcpad "$trace")"
  fi
  stop_host
}

run_case release "$ZC_DIST" yes
grep -q 'integrity check' "$log" && fail "release: the file check failed: $(grep integrity "$log")"

nopad=$(release no-zcpad)
rm "$nopad/zcpad.dll"
run_case "release without zcpad.dll" "$nopad" no

spoilt=$(release spoilt)
printf 'x' >>"$spoilt/adb.exe"
run_case "release whose file check fails" "$spoilt" no
grep -q 'integrity check' "$log" || fail "the failed file check was not logged: $(cat "$log")"

echo "PASS"
