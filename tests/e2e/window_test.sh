#!/usr/bin/env bash
# The host's window under Wine on the test display: a screenshot checked against the drawing
# rules (kept as artifacts/window.png), clicks and a drag with xdotool, hiding and showing,
# "--background", a second start, and the autostart switch read back with reg.
. "$(dirname "$0")/lib.sh"
: "${ZC_BUILD:?}"
art="$ZC_BUILD/artifacts"
mkdir -p "$art"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
cleanup() {
  stop_host
  wine reg delete "$run_key" /v Zephyrcast /f >/dev/null 2>&1 || true
}
cleanup
trap cleanup EXIT
clean_data
wine reg delete "$run_key" /v Zephyrcast /f >/dev/null 2>&1 || true
cfg="$(data_dir)/config.json"
log="$(data_dir)/host.log"
shot="$art/window.png"

api_state() { curl -s -m 5 http://127.0.0.1:7430/api/state; }
json_field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval("d"+sys.argv[1]))' "$1"; }
config_field() { json_field "$1" <"$cfg"; }

# The visible X window of the host, if any.
visible_window() { xdotool search --onlyvisible --name '^Zephyrcast$' 2>/dev/null | head -n 1; }
wait_visible() {
  local i
  for ((i = 0; i < 100; i++)); do WID=$(visible_window); [ -n "$WID" ] && return 0; sleep 0.1; done
  return 1
}
wait_hidden() {
  local i
  for ((i = 0; i < 100; i++)); do [ -z "$(visible_window)" ] && return 0; sleep 0.1; done
  return 1
}

# snap FILE: the window's client area as PNG.
snap() { xwd -silent -id "$WID" | convert xwd:- "png:$1"; }
# pixel FILE X Y: "R G B" of one pixel.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}
# expect_colour FILE X Y R G B TOL WHAT
expect_colour() {
  local got r g b
  got=$(pixel "$1" "$2" "$3")
  read -r r g b <<<"$got"
  awk -v r="$r" -v g="$g" -v b="$b" -v R="$4" -v G="$5" -v B="$6" -v t="$7" \
    'function a(x){return x<0?-x:x} BEGIN{exit !(a(r-R)<=t && a(g-G)<=t && a(b-B)<=t)}' ||
    fail "$8 at ($2,$3): got $got, want $4 $5 $6 (+-$7)"
}
# eventually_colour FILE X Y R G B TOL WHAT: snaps FILE until the pixel matches, for up to 15 s
# (a switch that runs reg.exe repaints once the tool has answered twice).
eventually_colour() {
  local i
  for ((i = 0; i < 30; i++)); do
    snap "$1"
    (expect_colour "$@") 2>/dev/null && return 0
    sleep 0.5
  done
  expect_colour "$@"
}
# bright_share FILE W H X Y: share of near-white pixels in a box (text drawn in white).
bright_share() { convert "$1" -crop "$2x$3+$4+$5" +repage -colorspace Gray -threshold 75% -format '%[fx:mean]' info:; }
# click X Y / drag X0 Y0 X1 Y1 in window coordinates (the drag may leave the window).
click() { xdotool mousemove --window "$WID" "$1" "$2" sleep 0.2 click 1; sleep 0.6; }

echo "== start with the window shown"
wine "$HOST_EXE" 123456 >/dev/null 2>&1 &
host=$!
wait_port 7430 60 || fail "web port never accepted"
wait_visible || fail "no visible window"
geo=$(xwininfo -id "$WID" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
[ "$geo" = "900x604" ] || fail "client area $geo"
# The first paint comes some time after the window is mapped, later on a busy machine.
eventually_colour "$shot" 10 2 16 19 43 2 "background top"
sleep 1   # the first refresh of the figures
snap "$shot"

# Background gradient from 0x10132B at the top to 0x0A0C18 at the bottom.
expect_colour "$shot" 10 2 16 19 43 2 "background top"
expect_colour "$shot" 10 601 10 12 24 2 "background bottom"
expect_colour "$shot" 10 302 13 15 35 3 "background middle"
# Stream card: fill 0x151932 inside, the 0x262B52 border at its edge.
expect_colour "$shot" 520 430 21 25 50 2 "card fill"
expect_colour "$shot" 300 412 38 43 82 12 "card border"
# Selected monitor button (monitor 1): accent gradient 0x6D7CFF to 0xB65CFF, near its left end.
expect_colour "$shot" 726 530 115 121 255 8 "accent gradient of the selected monitor button"
expect_colour "$shot" 852 548 175 95 255 10 "accent gradient, far end"
# Preview frame and the empty preview (no picture yet) or a picture: not the background.
pin_share=$(bright_share "$shot" 260 60 606 110)
awk -v s="$pin_share" 'BEGIN{exit !(s > 0.03)}' || fail "no PIN text drawn (bright share $pin_share)"
empty_share=$(bright_share "$shot" 200 40 620 220)
awk -v s="$empty_share" 'BEGIN{exit !(s < 0.001)}' || fail "bright pixels where nothing is drawn ($empty_share)"
# Switches, between the two knob places: the accent gradient when on, the track colour when off.
expect_colour "$shot" 835 458 140 111 255 10 "control switch on"
expect_colour "$shot" 835 494 43 49 96 4 "autostart switch off"

echo "== New PIN"
pin0=$(api_state | json_field '["pin"]')
[ "$pin0" = 123456 ] || fail "PIN before: $pin0"
click 667 202
pin1=$(api_state | json_field '["pin"]')
[[ "$pin1" =~ ^[0-9]{6}$ ]] && [ "$pin1" != "$pin0" ] || fail "PIN after New PIN: $pin1"
[ "$(config_field '["pin"]')" = "$pin1" ] || fail "config.json PIN $(config_field '["pin"]'), state $pin1"
snap "$art/window_newpin.png"
before=$(convert "$shot" -crop 260x60+606+110 +repage rgb:- | md5sum)
after=$(convert "$art/window_newpin.png" -crop 260x60+606+110 +repage rgb:- | md5sum)
[ "$before" != "$after" ] || fail "the window still shows the old PIN"

echo "== drag Resolution past both ends"
read -r wx wy < <(xdotool getwindowgeometry "$WID" | awk '/Position:/{split($2,p,","); print p[1], p[2]}')
xdotool mousemove --window "$WID" 320 504 sleep 0.2 mousedown 1 sleep 0.3
xdotool mousemove 0 719 sleep 0.5
maxw_lo=$(api_state | json_field '["settings"]["maxw"]')
xdotool mousemove 1279 719 sleep 0.5
maxw_hi=$(api_state | json_field '["settings"]["maxw"]')
xdotool mouseup 1
sleep 0.5
[ "$maxw_lo" = 640 ] || fail "Resolution at the far left: $maxw_lo (window at $wx,$wy)"
[ "$maxw_hi" = 3840 ] || fail "Resolution at the far right: $maxw_hi"
[ "$(config_field '["settings"]["maxw"]')" = 3840 ] || fail "config.json MaxW $(cat "$cfg")"

echo "== control switch"
click 700 466
[ "$(api_state | json_field '["control"]')" = False ] || fail "control still on"
[ "$(config_field '["control"]')" = False ] || fail "config.json control"
eventually_colour "$art/window_control_off.png" 835 458 43 49 96 4 "control switch drawn off"

echo "== autostart switch"
exe_win=$(winepath -w "$HOST_EXE" 2>/dev/null)
click 700 502
q=$(wine reg query "$run_key" /v Zephyrcast 2>/dev/null | tr -d '\r')
data=$(sed -n 's/^ *Zephyrcast *REG_SZ *//p' <<<"$q")
[ "$data" = "\"$exe_win\" --background" ] || fail "Run value: '$data' (want \"$exe_win\" --background)"
eventually_colour "$art/window_autostart_on.png" 835 494 140 111 255 10 "autostart switch drawn on"
click 700 502
eventually_colour "$art/window_autostart_off.png" 835 494 43 49 96 4 "autostart switch drawn off again"
wine reg query "$run_key" /v Zephyrcast >/dev/null 2>&1 && fail "Run value still there after turning it off"

echo "== closing hides the window; the host keeps serving"
# No window manager on the test display: a click on an empty spot activates the window, and the
# keys go where the pointer is.
click 480 40
xdotool key alt+F4
wait_hidden || fail "the window did not hide"
api_state | grep -q '"pin"' || fail "the host stopped serving"
kill -0 $host 2>/dev/null || fail "the host ended"

echo "== a second start shows it again"
lines=$(wc -l <"$log")
wine "$HOST_EXE" >/dev/null 2>&1 &
second=$!
wait_pid $second 30
[ "$STATUS" = 0 ] || fail "second start status $STATUS"
wait_visible || fail "the second start did not show the window"
[ "$(wc -l <"$log")" = "$lines" ] || fail "the second start wrote to the log"
stop_host
wait_pid $host 20

echo "== --background: no window until /api/show; someone else's Run value counts as on"
wine reg add "$run_key" /v Zephyrcast /t REG_SZ /d 'C:\elsewhere\other.exe' /f >/dev/null 2>&1 || fail "reg add"
wine "$HOST_EXE" --background >/dev/null 2>&1 &
host=$!
wait_port 7430 60 || fail "web port never accepted"
sleep 2
[ -z "$(visible_window)" ] || fail "a window is shown with --background"
[ "$(curl -s -m 5 http://127.0.0.1:7430/api/show)" = '{"shown":true}' ] || fail "/api/show"
wait_visible || fail "/api/show did not show the window"
eventually_colour "$art/window_background_shown.png" 835 494 140 111 255 10 "autostart switch on for another program's value"
[ "$(wine reg query "$run_key" /v Zephyrcast 2>/dev/null | tr -d '\r' | sed -n 's/^ *Zephyrcast *REG_SZ *//p')" = 'C:\elsewhere\other.exe' ] ||
  fail "the host changed another program's Run value"

echo "PASS"
