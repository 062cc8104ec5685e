#!/usr/bin/env bash
# The VR road under Wine, with nothing but the release and a viewer: the viewer asks for VR, the
# host registers its driver folder with SteamVR, clears the safe-mode block and starts SteamVR
# through the steam: address, which this prefix hands to the SteamVR stand-in. The stand-in loads
# the release's driver, the driver connects to the host, tracking flows to SteamVR, a haptic event
# flows back to the viewer, and the viewer's leaving switches the driver's video off.
. "$(dirname "$0")/lib.sh"
: "${ZC_BUILD:?}" "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW (the native build comes first in make test)"
STANDIN="$ZC_BUILD/tools/vrserver-standin/vrserver.exe"
[ -f "$STANDIN" ] || fail "no stand-in at $STANDIN"

local_dir="$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local"
vrpath="$local_dir/openvr/openvrpaths.vrpath"
work=$(mktemp -d)
saved=""
if [ -f "$vrpath" ]; then saved="$work/openvrpaths.saved"; cp "$vrpath" "$saved"; fi
view_pid=
win() { winepath -w "$1" 2>/dev/null; }
# (Wine 8 does not lay the user's own classes over HKEY_CLASSES_ROOT, so the handler goes there.)
handler_key='HKCR\steam'
cleanup() {
  [ -n "$view_pid" ] && kill "$view_pid" 2>/dev/null
  touch "$work/stop"
  stop_host
  wine reg delete "$handler_key" /f >/dev/null 2>&1
  if [ -n "$saved" ]; then cp "$saved" "$vrpath"; else rm -f "$vrpath" "$vrpath.zc.bak"; fi
  rm -rf "$work"
}
stop_host
trap cleanup EXIT
clean_data
log="$(data_dir)/host.log"
dlog="$(data_dir)/vrdriver.log"

# SteamVR's files as a fresh install leaves them, with our driver blocked by safe mode.
config_dir="$work/steam_config"
mkdir -p "$local_dir/openvr" "$config_dir"
rm -f "$vrpath.zc.bak"
python3 - "$(win "$config_dir")" >"$vrpath" <<'PY'
import json, sys
print(json.dumps({"config": [sys.argv[1]], "external_drivers": None, "jsonid": "vrpathreg",
                  "log": [sys.argv[1]], "runtime": ["C:\\SteamVR"], "version": 1}, indent="\t"))
PY
cat >"$config_dir/steamvr.vrsettings" <<'EOF'
{
	"driver_zephyrcast" : {
		"blocked_by_safe_mode" : true,
		"enable" : true
	},
	"steamvr" : {
		"blocked_by_safe_mode" : true,
		"enableHomeApp" : false
	}
}
EOF

# The steam: address opens the stand-in, as Steam's handler would open SteamVR.
rec="$work/steamvr.txt"
wine reg add "$handler_key" /ve /d "URL:steam protocol" /f >/dev/null 2>&1 || fail "reg add"
wine reg add "$handler_key" /v "URL Protocol" /d "" /f >/dev/null 2>&1 || fail "reg add"
wine reg add "$handler_key\\shell\\open\\command" /ve /f \
  /d "\"$(win "$STANDIN")\" --record \"$(win "$rec")\" --seconds 120 --stop-file \"$(win "$work/stop")\" --haptic-file \"$(win "$work/haptic")\" \"%1\"" \
  >/dev/null 2>&1 || fail "reg add"

wine "$HOST_EXE" >/dev/null 2>&1 &
wait_port 7420 60 || fail "viewer port 7420 never accepted"
wait_port 7430 30 || fail "web port never accepted"
pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$(data_dir)/config.json")

# One tracking record, sent over and over: head at (0.1, 1.5, -0.2) turned 90 degrees to the
# left, eyes 0.066 apart; the left hand's X pressed and trigger at 0.051; the right hand tilted by
# the 0xF6 byte, system button held, trigger 0.75, grip full.
python3 - "$work/track.bin" <<'PY'
import math, struct, sys
def hand(pos, rot, buttons, trig, grip, jx, jy):
    return struct.pack(">3f4fI4f", *pos, *rot, buttons, trig, grip, jx, jy)
s = math.sqrt(0.5)
head = struct.pack(">3f4ff", 0.1, 1.5, -0.2, 0, s, 0, s, 0.066)
left = hand((-0.2, 1.1, -0.3), (0, 0, 0, 1), 0x0000_0101, 0.051, 0.25, 0.5, -0.5)
right = hand((0.2, 1.1, -0.3), (0, 0, 0, 1), 0xF600_0010, 0.75, 1.0, -1.0, 0.0)
rec = bytes([3]) + head + left + right
assert len(rec) == 129
open(sys.argv[1], "wb").write(rec * 72 * 90)
PY

out="$work/view.out"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --vr 1,72,1,0,30000 --track "$work/track.bin" --seconds 90 \
  -v >"$out" 2>&1 &
view_pid=$!
for ((i = 0; i < 600; i++)); do grep -qx 'info vr=1' "$out" && break; kill -0 $view_pid 2>/dev/null || break; sleep 0.1; done
grep -qx 'info vr=1' "$out" ||
  fail "no vr=1: $(cat "$out"; echo ---; cat "$log"; echo ---; cat "$rec" 2>/dev/null | head -n 40)"
grep -A1000 -x 'info vr=avail' "$out" | grep -A1000 -x 'info vr=starting' | grep -qx 'info vr=1' ||
  fail "expected vr=avail, vr=starting, vr=1 in this order: $(grep '^info vr' "$out")"

# A haptic pulse on the right hand, from SteamVR's side.
echo "1 0.5 0.25" >"$work/haptic"
for ((i = 0; i < 100; i++)); do grep -q '^haptic hand' "$out" && break; sleep 0.1; done
grep -qx 'haptic hand 1 amplitude 0.50 duration 0.250' "$out" || fail "no haptic at the viewer: $(cat "$out")"
for ((i = 0; i < 100; i++)); do grep -q '^pose 2 ' "$rec" && break; sleep 0.1; done

# The viewer leaves (Ctrl-C): the driver is told to stop its video.
kill -INT $view_pid
wait_pid $view_pid 20
view_pid=
[ "$STATUS" = 0 ] || fail "zcview ended with $STATUS: $(cat "$out")"
for ((i = 0; i < 100; i++)); do grep -q 'enable=0 ' "$dlog" 2>/dev/null && break; sleep 0.1; done
touch "$work/stop"
for ((i = 0; i < 200; i++)); do grep -q '^exit ' "$rec" && break; sleep 0.1; done
cat "$rec" | grep -v '^\(prop\|component\|input\|pose\) ' || true

# The host's side: driver folder registered with a backup, safe-mode block gone, SteamVR started.
driver_dir=$(win "$ZC_DIST/vrdriver/zephyrcast")
python3 - "$vrpath" "$driver_dir" <<'PY' || fail "openvrpaths.vrpath: $(cat "$vrpath")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["external_drivers"] == [sys.argv[2]], d["external_drivers"]
assert d["runtime"] == ["C:\\SteamVR"] and d["version"] == 1
PY
[ -f "$vrpath.zc.bak" ] || fail "no backup of openvrpaths.vrpath"
python3 - "$config_dir/steamvr.vrsettings" <<'PY' || fail "steamvr.vrsettings: $(cat "$config_dir/steamvr.vrsettings")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d == {"driver_zephyrcast": {"enable": True}, "steamvr": {"enableHomeApp": False}}, d
PY
grep -q "registering SteamVR driver: " "$log" || fail "no registering line: $(cat "$log")"
grep -q "cleared SteamVR safe-mode block for our driver in " "$log" || fail "no safe-mode line"
grep -q "SteamVR driver connected" "$log" || fail "the driver never connected: $(cat "$log")"

# SteamVR's side: started through the address, the driver loaded from the release and connected.
grep -qx 'argument steam://rungameid/250820' "$rec" || fail "the stand-in was not started through the steam: address"
grep -qxF "driver zephyrcast $driver_dir\\bin\\win64\\driver_zephyrcast.dll" "$rec" || fail "driver not loaded from the release"
grep -qx 'init 0' "$rec" || fail "Init failed"
# The viewer's record as SteamVR saw it: headset pose and eye distance, both hands with their
# inputs, the right hand tilted +10 degrees about its x axis.
grep -q '^pose 0 size=280 result=200 valid=1 connected=1 pos=0.1000,1.5000,-0.2000 rot=0.7071,0.0000,0.7071,0.0000$' "$rec" ||
  fail "headset pose: $(grep '^pose 0' "$rec" | head -n 3)"
grep -qx 'eye-to-head 0 left=-0.03300,0.00000,0.00000 right=0.03300,0.00000,0.00000 rotation=identity' "$rec" ||
  fail "eye-to-head: $(grep '^eye-to-head' "$rec")"
grep -q '^pose 1 size=280 result=200 valid=1 connected=1 pos=-0.2000,1.1000,-0.3000 rot=1.0000,0.0000,0.0000,0.0000$' "$rec" ||
  fail "left pose: $(grep '^pose 1' "$rec" | head -n 3)"
grep -q '^pose 2 size=280 result=200 valid=1 connected=1 pos=0.2000,1.1000,-0.3000 rot=0.9962,0.0872,0.0000,0.0000$' "$rec" ||
  fail "right pose: $(grep '^pose 2' "$rec" | head -n 3)"
for want in "input 1 /input/x/click 1" "input 1 /input/trigger/value 0.051" "input 1 /input/trigger/touch 1" \
  "input 1 /input/grip/value 0.250" "input 1 /input/joystick/x 0.500" "input 1 /input/joystick/y -0.500" \
  "input 2 /input/system/click 1" "input 2 /input/trigger/value 0.750" "input 2 /input/grip/value 1.000" \
  "input 2 /input/joystick/x -1.000" "haptic-injected hand=1 amplitude=0.500 duration=0.250"; do
  grep -qx "$want" "$rec" || fail "SteamVR did not get: $want"
done
grep -q 'unexpected' "$rec" && fail "unexpected calls: $(grep unexpected "$rec")"
grep -qx 'exit 0' "$rec" || fail "the stand-in did not end cleanly: $(tail -n 5 "$rec")"

# The driver's log: on with the viewer's settings, off when the viewer left.
msgs=$(cut -c14- "$dlog")
echo "$msgs" | grep -qx 'connected to Zephyrcast app' || fail "no connect line: $msgs"
echo "$msgs" | grep -qx 'enable=1 72 fps hevc=1 30000 kbps' || fail "no enable line: $msgs"
echo "$msgs" | grep -qx 'enable=0 72 fps hevc=1 0 kbps' || fail "no off line after the viewer left: $msgs"
echo "PASS"
