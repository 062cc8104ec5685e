#!/usr/bin/env bash
# The native host in a Wayland session (run inside tests/e2e/wayland_session.sh): the screen comes
# through the screen-sharing portal's PipeWire stream. A known desktop (a solid background and a
# client's window) reaches a viewer as whole pictures and as band deltas, both matching a
# screenshot of the compositor; the portal's restore token is kept in the settings and handed back;
# a stream that ends under the host (the portal's service killed) is said on the page and in the
# log while the host keeps serving, and a new session brings pictures of the screen as it is now.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}" "${ZC_WL_SESSION:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
work=$(mktemp -d)
client=""
finish() {
  stop_host
  [ -n "$client" ] && { kill "$client" 2>/dev/null; wait "$client" 2>/dev/null; }
  rm -rf "$work"
}
trap finish EXIT
clean_data

state() { curl -s -m 5 http://127.0.0.1:7430/api/state; }
# wait_capture TEXT SECONDS: the page's capture status holds TEXT.
wait_capture() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    state | grep -q "\"capture\":\"[^\"]*$1" && return 0
    sleep 0.1
  done
  return 1
}
rmse() { compare -metric RMSE "$1" "$2" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'; }
# same_picture SHOT PICTURE WHAT: the viewer's picture matches the compositor's screenshot.
same_picture() {
  [ "$(identify -format %wx%h "$2")" = 1280x720 ] || fail "$3: picture size $(identify -format %wx%h "$2")"
  local e; e=$(rmse "$1" "$2")
  echo "$3 RMSE $e"
  awk -v e="$e" 'BEGIN{exit !(e < 0.03)}' || fail "$3 differs from the screenshot (RMSE $e)"
}

# A client's window: a flat light area with dark text, floating over the solid background.
foot -o colors.background=e8e0c8 -o colors.foreground=202020 -o cursor.blink=no \
  sh -c 'printf "\033[?25l  Zephyrcast on Wayland\n\n  #####  #####  #####\n"; exec sleep 600' >"$work/foot.log" 2>&1 &
client=$!
for _ in $(seq 1 100); do swaymsg -t get_tree 2>/dev/null | grep -q '"app_id": "foot"' && break; sleep 0.1; done
swaymsg -t get_tree | grep -q '"app_id": "foot"' || fail "the test client's window never showed: $(cat "$work/foot.log")"
swaymsg 'seat * hide_cursor 1' >/dev/null 2>&1 || true

"${HOST[@]}" --background >"$work/host.out" 2>&1 &
wait_host_up
wait_capture "capturing through the screen-sharing portal" 20 || fail "capture status: $(state); log: $(cat "$(log_dir)/host.log")"
grep -q 'Wayland screen: the portal shares a monitor' "$(log_dir)/host.log" || fail "no grant in the log: $(cat "$(log_dir)/host.log")"
sleep 0.5
grim "$work/shot.png" || fail "grim"
pin=$(host_pin)

echo "== whole pictures"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 2 --seconds 20 --out "$work/v0" >"$work/v0.out" 2>&1 \
  || fail "zcview --version 0: $(cat "$work/v0.out")"
same_picture "$work/shot.png" "$work/v0/frame-000002.jpg" "whole picture"

echo "== band deltas"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --seconds 5 -v --out "$work/v2" >"$work/v2.out" 2>&1 &
viewer=$!
sleep 2
# The window moves: the stream's damage brings the change, and the composed picture follows.
swaymsg '[app_id="foot"] move position 400 300' >/dev/null || fail "swaymsg move"
wait_pid $viewer 20
[ "$STATUS" = 0 ] || fail "zcview --version 2 status $STATUS: $(cat "$work/v2.out")"
grep -q '^delta 1280x720' "$work/v2.out" || fail "no deltas: $(cat "$work/v2.out")"
first=$(ls "$work/v2" | head -n 1)
same_picture "$work/shot.png" "$work/v2/$first" "composed first delta"
grim "$work/shot2.png" || fail "grim"
last=$(ls "$work/v2" | tail -n 1)
[ "$first" != "$last" ] || fail "no delta after the window moved: $(cat "$work/v2.out")"
moved=$(rmse "$work/shot.png" "$work/shot2.png")
awk -v e="$moved" 'BEGIN{exit !(e > 0.02)}' || fail "the window's move did not show on the screen (RMSE $moved)"
same_picture "$work/shot2.png" "$work/v2/$last" "composed last delta"

echo "== asked once"
grep -q '"screenRestoreToken": "..*"' "$(data_dir)/config.json" \
  || fail "no restore token kept: $(cat "$(data_dir)/config.json"); $(grep 'Wayland screen' "$(log_dir)/host.log")"

if [ -f "$ZC_WL_SESSION/portal.log" ]; then
  # The stand-in portal offers remote desktop: one session for the screen and the devices.
  grep -q '^RemoteDesktop.SelectDevices .*types=3.*persist_mode=2' "$ZC_WL_SESSION/portal.log" \
    || fail "no remote-desktop devices asked for: $(cat "$ZC_WL_SESSION/portal.log")"
  grep -q '^RemoteDesktop.Start' "$ZC_WL_SESSION/portal.log" || fail "no Start: $(cat "$ZC_WL_SESSION/portal.log")"
  grep -q 'pointer and keyboard through the portal' "$(log_dir)/host.log" || fail "the grant's devices are not in the log"
fi

echo "== a stream that ends"
zc-portal-stop
wait_capture "the screen stream ended" 10 || fail "the page never said the stream ended: $(state)"
grep -q 'Wayland screen: the screen stream ended' "$(log_dir)/host.log" || fail "the log never said the stream ended"
# Still serving: a viewer pairs and gets the last picture.
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 1 --seconds 10 --out "$work/after" >"$work/after.out" 2>&1 \
  || fail "no picture while the stream was gone: $(cat "$work/after.out")"
# The portal comes back (the bus starts the wlroots one by itself): a new session is granted,
# without asking, through the kept token.
zc-portal-start
wait_capture "capturing through the screen-sharing portal" 30 || fail "no recovery: $(state); $(grep 'Wayland screen' "$(log_dir)/host.log")"
[ "$(grep -c 'Wayland screen: the portal shares a monitor' "$(log_dir)/host.log")" -ge 2 ] || fail "no second grant in the log"
if [ -f "$ZC_WL_SESSION/portal.log" ]; then
  grep -q '^RemoteDesktop.SelectDevices .*restore_token=standin-restore-token' "$ZC_WL_SESSION/portal.log" \
    || fail "the kept token was not handed back: $(cat "$ZC_WL_SESSION/portal.log")"
fi
swaymsg 'output HEADLESS-1 bg #7a2030 solid_color' >/dev/null || fail "swaymsg bg"
sleep 1
grim "$work/shot3.png" || fail "grim"
recolored=$(rmse "$work/shot2.png" "$work/shot3.png")
awk -v e="$recolored" 'BEGIN{exit !(e > 0.05)}' || fail "the new background did not show on the screen (RMSE $recolored)"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 2 --seconds 20 --out "$work/v0b" >"$work/v0b.out" 2>&1 \
  || fail "zcview after recovery: $(cat "$work/v0b.out")"
same_picture "$work/shot3.png" "$work/v0b/frame-000002.jpg" "picture after recovery"
echo "PASS"
