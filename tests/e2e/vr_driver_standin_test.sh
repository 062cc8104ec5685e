#!/usr/bin/env bash
# The release's SteamVR driver loaded by the SteamVR stand-in under Wine: Init on Wine's
# Direct3D, the log, properties and components in order, the struct-returning slots called the
# Microsoft way, and Cleanup ending every driver thread, without a host and with a fake host on
# the driver link (enable, tracking in, haptics out). Each case runs a few times; the one with a
# host runs once more as a SteamVR before 2.12, which serves only IVRDriverInput_003.
. "$(dirname "$0")/lib.sh"
: "${ZC_BUILD:?}"
STANDIN="$ZC_BUILD/tools/vrserver-standin/vrserver.exe"
[ -f "$STANDIN" ] || fail "no stand-in at $STANDIN"
DRIVER_DIR="$ZC_DIST/vrdriver/zephyrcast"
[ -f "$DRIVER_DIR/bin/win64/driver_zephyrcast.dll" ] || fail "no driver in $DRIVER_DIR"

local_dir="$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local"
vrpath="$local_dir/openvr/openvrpaths.vrpath"
log="$local_dir/Zephyrcast/vrdriver.log"
work=$(mktemp -d)
saved=""
if [ -f "$vrpath" ]; then saved="$work/openvrpaths.saved"; cp "$vrpath" "$saved"; fi
finish() {
  if [ -n "$saved" ]; then cp "$saved" "$vrpath"; else rm -f "$vrpath"; fi
  [ -n "${fake:-}" ] && kill "$fake" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

win() { winepath -w "$1" 2>/dev/null; }
mkdir -p "$local_dir/openvr"
python3 - "$(win "$DRIVER_DIR")" > "$vrpath" <<'PY'
import json, sys
print(json.dumps({"external_drivers": [sys.argv[1]], "version": 1}, indent="\t", sort_keys=True))
PY

# expect_in FILE TEXT...: each text is a whole line of FILE, in this order (others may be between).
expect_in() {
  local file=$1; shift
  python3 - "$file" "$@" <<'PY' || fail "$file lacks lines in order (see above)"
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
want, i = sys.argv[2:], 0
for w in want:
    while i < len(lines) and lines[i] != w:
        i += 1
    if i == len(lines):
        print("missing (in order):", w, file=sys.stderr)
        print("\n".join(lines), file=sys.stderr)
        sys.exit(1)
    i += 1
PY
}

# The driver log without its time stamps; every line must carry one.
log_messages() {
  grep -Evq '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ' "$log" && fail "a log line without its stamp: $(cat "$log")"
  cut -c14- "$log"
}

common_checks() {
  local rec=$1
  expect_in "$rec" \
    "factory IVRWatchdogProvider_001 null error=105" \
    "factory IServerTrackedDeviceProvider_004 object error=0" \
    "interface IVRServerDriverHost_006" "interface IVRSettings_003" "interface IVRProperties_001" \
    "interface IVRDriverLog_001" "interface IVRDriverManager_001" "interface IVRResources_001" \
    "setting steamvr activateMultipleDrivers true" "setting steamvr enableHomeApp false" \
    "device-added 0 ZC-HMD-001 1" "device-added 1 ZC-CTRL-L 2" "device-added 2 ZC-CTRL-R 2" \
    "init 0"
  # Properties and components, exactly and in order.
  diff <(grep -E '^prop 0 ' "$rec" | sed 's/^prop 0 2045 uint64 [0-9]* /prop 0 2045 uint64 LUID /') - <<'EOF2' || fail "headset properties"
prop 0 1000 string zephyrcast
prop 0 1001 string Zephyrcast HMD
prop 0 1002 string ZC-HMD-001
prop 0 1005 string Kestrelworks
prop 0 1003 string generic_hmd
prop 0 2003 float 0.063 size=4
prop 0 2026 float 0 size=4
prop 0 2002 float 90 size=4
prop 0 2001 float 0.005 size=4
prop 0 2043 bool true size=1
prop 0 2007 bool false size=1
prop 0 2044 bool false size=1
prop 0 2106 bool false size=1
prop 0 2045 uint64 LUID size=8
prop 0 1029 int32 1 size=4
prop 0 1025 bool false size=1
EOF2
  for hand in left right; do
    if [ $hand = left ]; then i=1 M="Left" S=L role=1 btn="x y"; else i=2 M="Right" S=R role=2 btn="a b"; fi
    {
      echo "prop $i 1000 string zephyrcast"
      echo "prop $i 1001 string Oculus Quest2 ($M Controller)"
      echo "prop $i 1002 string ZC-CTRL-$S"
      echo "prop $i 1005 string Oculus"
      echo "prop $i 7000 string zc_touch"
      echo "prop $i 1037 string {zephyrcast}/input/zc.json"
      echo "prop $i 1003 string oculus_quest2_controller_$hand"
      echo "prop $i 3007 int32 $role size=4"
      echo "prop $i 1029 int32 2 size=4"
      for b in $btn; do echo "component $i bool /input/$b/click"; echo "component $i bool /input/$b/touch"; done
      [ $hand = left ] && echo "component $i bool /input/application_menu/click"
      echo "component $i bool /input/system/click"
      echo "component $i scalar /input/trigger/value absolute one-sided"
      echo "component $i bool /input/trigger/touch"
      echo "component $i scalar /input/grip/value absolute one-sided"
      echo "component $i scalar /input/joystick/x absolute two-sided"
      echo "component $i scalar /input/joystick/y absolute two-sided"
      echo "component $i bool /input/joystick/click"
      echo "component $i bool /input/joystick/touch"
      echo "component $i haptic /output/haptic"
    } > "$work/want_$hand"
    diff <(grep -E "^(prop|component) $i " "$rec") "$work/want_$hand" || fail "$hand controller properties/components"
  done
  expect_in "$rec" \
    "get-component 0 IVRDisplayComponent_003 object" \
    "display window 0 0 3328 1792" "display target 1664 1792" \
    "display eye 0 viewport 0 0 1664 1792 projection -1.20 1.20 -1.10 1.10" \
    "display eye 1 viewport 1664 0 1664 1792 projection -1.20 1.20 -1.10 1.10" \
    "display on-desktop=0 real=0" \
    "distortion eye 0 0.25 0.75 returned=result-address red=0.25,0.75 green=0.25,0.75 blue=0.25,0.75" \
    "distortion eye 1 0.25 0.75 returned=result-address red=0.25,0.75 green=0.25,0.75 blue=0.25,0.75" \
    "inverse-distortion null=0 given=1 0.50,0.25" \
    "get-component 0 IVRDriverDirectModeComponent_009 object" \
    "get-component 0 IVRCameraComponent_003 null"
  for i in 0 1 2; do
    expect_in "$rec" "getpose $i returned=result-address result=1 valid=0 connected=0 rot=1.000,0.000,0.000,0.000 world=1.000 head=1.000 pos=0.000,0.000,0.000"
  done
  expect_in "$rec" 'debug-request response=""' "running" "vsync first offset=0.000"
  # Three driver threads (started through the C runtime) while running, none after Cleanup.
  grep -q '^threads before-cleanup .*msvcrt.dll=3\b' "$rec" || fail "driver threads while running: $(grep '^threads' "$rec")"
  grep '^threads after-cleanup' "$rec" | grep -q 'msvcrt.dll' && fail "a driver thread outlived Cleanup: $(grep '^threads' "$rec")"
  expect_in "$rec" "cleanup returned" "unloaded" "exit 0"
  grep -q 'unexpected' "$rec" && fail "unexpected calls: $(grep unexpected "$rec")"
  grep -q 'size differs' "$rec" && fail "string property sizes"

  local msgs; msgs=$(log_messages)
  [ "$(echo "$msgs" | head -n 1)" = "==== Zephyrcast SteamVR driver start ====" ] || fail "first log line: $(head -n 1 "$log")"
  echo "$msgs" | sed -n 2p | grep -Eq '^adapter 0: vendor [0-9a-f]{4}$' || fail "adapter line: $msgs"
  [ "$(echo "$msgs" | grep -c '^ComputeDistortion ')" = 3 ] || fail "three distortion lines"
  echo "$msgs" | grep -qx 'ComputeDistortion 0.250000 0.750000' || fail "distortion line"
  [ "$(echo "$msgs" | tail -n 1)" = "driver cleanup" ] || fail "last log line: $(tail -n 1 "$log")"
}

run_alone() {
  local rec="$work/alone.txt"
  rm -f "$log"
  wine "$STANDIN" --record "$(win "$rec")" --seconds 1.5 steam://rungameid/250820 >/dev/null 2>&1
  local rc=$?
  [ $rc = 0 ] || { cat "$rec"; fail "stand-in exit status $rc without a host"; }
  common_checks "$rec"
  expect_in "$rec" "argument steam://rungameid/250820"
  grep -q '^pose ' "$rec" && fail "a pose without any tracking"
  log_messages | grep -q 'connected to Zephyrcast app' && fail "connected without a host"
}

# A fake host on 127.0.0.1:7440: sends an enable and tracking records, writes the haptic line for
# the stand-in to inject, records what the driver sends, and asks the stand-in to stop.
# run_with_host [INPUT-INTERFACE]: the driver input interface the stand-in serves.
run_with_host() {
  local input=${1:-IVRDriverInput_004}
  local rec="$work/host.txt" got="$work/host_got.txt" stop="$work/stop" haptic="$work/haptic"
  rm -f "$log" "$stop" "$haptic" "$got"
  rm -f "$work/listening"
  python3 - "$got" "$haptic" "$stop" "$work/listening" <<'PY' &
import socket, struct, sys, time
got, haptic, stop, ready = sys.argv[1:5]
out = open(got, "w", buffering=1)
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 7440)); srv.listen(1); srv.settimeout(60)
open(ready, "w").close()  # (a probe connection would be taken for the driver)
c, _ = srv.accept(); c.settimeout(20)
def frame(t, p): return t + struct.pack(">I", len(p)) + p
def hand(pos, rot, buttons, trig, grip, jx, jy):
    return struct.pack(">3f4fI4f", *pos, *rot, buttons, trig, grip, jx, jy)
c.sendall(frame(b"E", bytes([1, 90, 1, 0]) + struct.pack(">I", 30000)))
left = hand((-0.2, 1.1, -0.3), (0, 0, 0, 1), 0x0000_0101, 0.051, 0.25, 0.5, -0.5)
right = hand((0.2, 1.1, -0.3), (0, 0, 0, 1), 0xF600_0010, 0.75, 1.0, -1.0, 0.0)
q = bytes([3]) + struct.pack(">3f4ff", 0.1, 1.5, -0.2, 0, 0, 0, 1, 0.064) + left + right
for i in range(5):
    c.sendall(frame(b"Q", q)); time.sleep(0.05)
time.sleep(0.3)
open(haptic, "w").write("1 0.5 0.25\n0 1.0 0.125\n")
buf, seen, t0 = b"", 0, time.time()
while seen < 2 and time.time() - t0 < 15:
    try: d = c.recv(65536)
    except socket.timeout: break
    if not d: break
    buf += d
    while len(buf) >= 5 and len(buf) >= 5 + struct.unpack(">I", buf[1:5])[0]:
        n = struct.unpack(">I", buf[1:5])[0]; t, p = buf[0:1], buf[5:5 + n]; buf = buf[5 + n:]
        if t == b"h":
            hnd, amp, dur = struct.unpack(">Bff", p)
            out.write(f"h {hnd} {amp:.3f} {dur:.3f} len={n}\n"); seen += 1
        else:
            out.write(f"other {t!r} {n}\n")
open(stop, "w").write("stop\n")
c.settimeout(30)
try:
    while c.recv(65536): pass
    out.write("closed by driver\n")
except Exception as e:
    out.write(f"error {e}\n")
PY
  fake=$!
  for _ in $(seq 100); do [ -f "$work/listening" ] && break; sleep 0.1; done
  [ -f "$work/listening" ] || fail "fake host did not listen"
  wine "$STANDIN" --record "$(win "$rec")" --seconds 40 --stop-file "$(win "$stop")" \
    --haptic-file "$(win "$haptic")" --input-interface "$input" >/dev/null 2>&1
  local rc=$?
  wait_pid $fake 10; fake=""
  [ $rc = 0 ] || { cat "$rec"; fail "stand-in exit status $rc with a host"; }
  common_checks "$rec"
  # The input interface: the newest asked for first, the older one only when that is missing.
  if [ "$input" = IVRDriverInput_004 ]; then
    [ "$(grep -c '^interface IVRDriverInput_' "$rec")" = 1 ] || fail "input interfaces asked: $(grep '^interface' "$rec")"
    expect_in "$rec" "interface IVRDriverInput_004"
  else
    [ "$(grep -c '^interface IVRDriverInput_' "$rec")" = 2 ] || fail "input interfaces asked: $(grep '^interface' "$rec")"
    expect_in "$rec" "interface IVRDriverInput_004" "interface IVRDriverInput_003"
  fi
  log_messages | grep -qx "input interface $input" || fail "no input interface line: $(log_messages)"
  expect_in "$got" "h 1 0.500 0.250 len=9" "h 0 1.000 0.125 len=9" "closed by driver"
  expect_in "$rec" "haptic-injected hand=1 amplitude=0.500 duration=0.250"
  # Head pose, eye distance, and the controllers (the right one tilted by +10 degrees about x).
  grep -q '^pose 0 size=280 result=200 valid=1 connected=1 pos=0.1000,1.5000,-0.2000 rot=1.0000,0.0000,0.0000,0.0000$' "$rec" \
    || fail "headset pose: $(grep '^pose 0' "$rec" | head -n 2)"
  expect_in "$rec" "eye-to-head 0 left=-0.03200,0.00000,0.00000 right=0.03200,0.00000,0.00000 rotation=identity"
  [ "$(grep -c '^eye-to-head' "$rec")" = 1 ] || fail "eye distance given more than once for one value"
  grep -q '^pose 1 size=280 result=200 valid=1 connected=1 pos=-0.2000,1.1000,-0.3000 rot=1.0000,0.0000,0.0000,0.0000$' "$rec" \
    || fail "left pose: $(grep '^pose 1' "$rec" | head -n 2)"
  grep -q '^pose 2 size=280 result=200 valid=1 connected=1 pos=0.2000,1.1000,-0.3000 rot=0.9962,0.0872,0.0000,0.0000$' "$rec" \
    || fail "right pose: $(grep '^pose 2' "$rec" | head -n 2)"
  expect_in "$rec" "input 1 /input/x/click 1" "input 1 /input/x/touch 1" "input 1 /input/y/click 0"
  expect_in "$rec" "input 1 /input/trigger/value 0.051" "input 1 /input/trigger/touch 1" \
    "input 1 /input/grip/value 0.250" "input 1 /input/joystick/x 0.500" "input 1 /input/joystick/y -0.500"
  expect_in "$rec" "input 2 /input/system/click 1" "input 2 /input/trigger/value 0.750" "input 2 /input/grip/value 1.000"
  local msgs; msgs=$(log_messages)
  echo "$msgs" | grep -qx 'connected to Zephyrcast app' || fail "no connect line: $msgs"
  echo "$msgs" | grep -qx 'enable=1 90 fps hevc=1 30000 kbps' || fail "no enable line: $msgs"
  echo "$msgs" | grep -qx 'system button 1 on hand 1' || fail "no system button line: $msgs"
  echo "$msgs" | grep -qx 'disconnected from Zephyrcast app' || fail "no disconnect line: $msgs"
}

echo "== loaded only to be looked at: no thread, no file"
rm -f "$log"
wine "$STANDIN" --record "$(win "$work/inspect.txt")" --inspect-only >/dev/null 2>&1 || fail "inspect run: $(cat "$work/inspect.txt")"
expect_in "$work/inspect.txt" "threads loaded vrserver.exe=1" "factory IServerTrackedDeviceProvider_004 object error=0" \
  "threads inspected vrserver.exe=1" "unloaded" "exit 0"
[ -e "$log" ] && fail "the driver wrote its log without Init"

for round in 1 2 3; do
  echo "== round $round: no host"
  run_alone
  echo "== round $round: with a host"
  run_with_host
done
echo "== with a host, SteamVR before 2.12: IVRDriverInput_003 only"
run_with_host IVRDriverInput_003
echo "PASS"
