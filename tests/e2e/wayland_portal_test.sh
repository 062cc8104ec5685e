#!/usr/bin/env bash
# The native host in a Wayland session (run inside tests/e2e/wayland_session.sh) and its screen-
# sharing portal: one remote-desktop session asked for the screen and the devices, kept "until
# revoked"; the restore token kept in the settings and handed back next time; a portal that goes
# away under the host is said on the page and in the log while the host keeps serving, and a new
# session is granted (without asking) once the portal is back.
. "$(dirname "$0")/lib.sh"
: "${ZC_WL_SESSION:?}"
portal_log="$ZC_WL_SESSION/portal.log"
[ -f "$portal_log" ] || fail "this test needs the stand-in portal (ZC_WL_PORTAL=standin)"
trap stop_host EXIT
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
grants() { grep -c 'Wayland screen: the portal shares a monitor' "$(log_dir)/host.log"; }

"${HOST[@]}" --background >/dev/null 2>&1 &
wait_host_up
for _ in $(seq 1 100); do [ "$(grants)" -ge 1 ] && break; sleep 0.1; done
[ "$(grants)" = 1 ] || fail "no grant in the log: $(cat "$(log_dir)/host.log")"
grep -q 'Wayland screen: the portal shares a monitor (stream [0-9]*, 1280x720, pointer in the picture, pointer and keyboard through the portal)' \
  "$(log_dir)/host.log" || fail "the grant as logged: $(grep 'Wayland screen' "$(log_dir)/host.log")"

echo "== one session for the screen and the devices, kept until revoked"
steps=$(grep -v '^ready$\|^stream \|^screen \|^format \|^first cycle\|^frame ' "$portal_log" | cut -d' ' -f1 | tr '\n' ' ')
[ "$steps" = "RemoteDesktop.CreateSession RemoteDesktop.SelectDevices ScreenCast.SelectSources RemoteDesktop.Start OpenPipeWireRemote " ] \
  || fail "the conversation: $steps"
grep -q '^RemoteDesktop.SelectDevices .*types=3 persist_mode=2$' "$portal_log" || fail "SelectDevices: $(cat "$portal_log")"
grep -q '^ScreenCast.SelectSources .*types=1 multiple=false cursor_mode=2$' "$portal_log" || fail "SelectSources: $(cat "$portal_log")"
grep -q '"screenRestoreToken": "standin-restore-token"' "$(data_dir)/config.json" \
  || fail "the restore token is not kept: $(cat "$(data_dir)/config.json")"

echo "== a portal that goes away"
zc-portal-stop
wait_capture "the screen stream ended" 10 || fail "the page never said the stream ended: $(state)"
grep -q 'Wayland screen: the screen stream ended (' "$(log_dir)/host.log" || fail "the log never said the stream ended"
# Still serving: viewers and the page go on.
wait_port 7420 5 || fail "the viewer port closed"
# Meanwhile the portal is asked again and again, with a growing pause.
wait_capture "cannot capture the screen: no screen-sharing portal on the session bus" 10 || fail "retry status: $(state)"

echo "== back: a new session, granted through the kept token"
zc-portal-start
for _ in $(seq 1 300); do [ "$(grants)" -ge 2 ] && break; sleep 0.1; done
[ "$(grants)" -ge 2 ] || fail "no second grant: $(grep 'Wayland screen' "$(log_dir)/host.log")"
grep -q '^RemoteDesktop.SelectDevices .*types=3 persist_mode=2 restore_token=standin-restore-token$' "$portal_log" \
  || fail "the kept token was not handed back: $(cat "$portal_log")"
wait_capture "screen sharing granted" 5 || wait_capture "capturing through the screen-sharing portal" 1 || fail "status after the new grant: $(state)"
echo "PASS"
