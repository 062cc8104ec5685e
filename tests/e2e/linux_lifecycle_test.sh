#!/usr/bin/env bash
# The native Linux host's life in a desktop session (run inside linux_session.sh): its folders
# and first log line, the page opened in the browser at start, one instance per user (a second
# start and --show open the running host's page, a second start with --background opens nothing),
# the settings file readable by its owner only, the page's "Start on login" switch writing and
# removing the autostart entry, no VR, --help, and --quit; a Wayland session named at start, and an X
# server that ends under the host ending it with status 0 after its exit hooks;
# another account kept out: its requests, its --show, --quit and start meet a refusal and leave the
# host running.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}" "${ZC_XDG_OPEN_LOG:?}" "${XDG_RUNTIME_DIR:?}"
[ "$NATIVE" = 1 ] || fail "this test is for the native host (ZC_HOST_CMD)"
stop_host
trap stop_host EXIT
clean_data
rm -f "$ZC_XDG_OPEN_LOG"
log="$(log_dir)/host.log"
page=http://127.0.0.1:7430/
opened() { [ -f "$ZC_XDG_OPEN_LOG" ] && grep -cxF "$page" "$ZC_XDG_OPEN_LOG" || echo 0; }
wait_opened() {  # wait_opened N: the page was opened N times in all
  local i
  for ((i = 0; i < 100; i++)); do [ "$(opened)" -ge "$1" ] && break; sleep 0.1; done
  [ "$(opened)" = "$1" ] || fail "the page was opened $(opened) times, not $1: $(cat "$ZC_XDG_OPEN_LOG" 2>/dev/null)"
}
state() { curl -s -m 5 http://127.0.0.1:7430/api/state; }
settings() { curl -s -m 5 -H 'Content-Type: application/json' -d "$1" http://127.0.0.1:7430/api/settings >/dev/null; }

echo "== --help"
"${HOST[@]}" --help >"$XDG_RUNTIME_DIR/help.out" 2>&1 || fail "--help status $?"
grep -q '^Usage: zephyrcast-host' "$XDG_RUNTIME_DIR/help.out" || fail "--help: $(cat "$XDG_RUNTIME_DIR/help.out")"
[ -d "$(data_dir)" ] && fail "--help made the data folder"

echo "== --show with no host running"
"${HOST[@]}" --show >/dev/null 2>&1 && fail "--show found a host where none runs"

echo "== start"
"${HOST[@]}" >"$XDG_RUNTIME_DIR/host.out" 2>&1 &
host=$!
wait_port 7420 60 || fail "viewer port 7420 never accepted: $(cat "$XDG_RUNTIME_DIR/host.out")"
wait_port 7430 30 || fail "web port 7430 never accepted"
first=$(head -n 1 "$log" | cut -d' ' -f3-)
[ "$first" = "==== Zephyrcast host 1.9.7 start (linux/amd64) ====" ] || fail "first log line: $first"
head -n 1 "$log" | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} ' || fail "log stamp layout"
grep -q 'integrity' "$log" && fail "the file check complained: $(cat "$log")"
[ -f "$(data_dir)/config.json" ] || fail "no config.json in $(data_dir)"
grep -q '"v": 2' "$(data_dir)/config.json" || fail "config.json: $(cat "$(data_dir)/config.json")"
[ "$(stat -c %a "$(data_dir)")" = 700 ] || fail "data folder mode $(stat -c %a "$(data_dir)")"
pin=$(host_pin)
[[ "$pin" =~ ^[0-9]{6}$ ]] || fail "PIN $pin"
grep -q "$pin" "$log" && fail "the PIN reached the log"
[ -f "$XDG_RUNTIME_DIR/zephyrcast.lock" ] || fail "no lock file in the runtime folder"
wait_opened 1
port_closed 7440 || fail "the VR driver port 7440 is open"

echo "== no VR for viewers"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --seconds 2 >"$XDG_RUNTIME_DIR/v3.out" 2>&1
grep -q '^connected' "$XDG_RUNTIME_DIR/v3.out" || fail "viewer: $(cat "$XDG_RUNTIME_DIR/v3.out")"
grep -q 'vr=' "$XDG_RUNTIME_DIR/v3.out" && fail "VR offered: $(cat "$XDG_RUNTIME_DIR/v3.out")"

echo "== second start and --show open the running host's page"
starts=$(grep -c '==== Zephyrcast host' "$log")
"${HOST[@]}" >/dev/null 2>&1 &
second=$!
wait_pid $second 20
[ "$STATUS" = 0 ] || fail "second start status $STATUS"
wait_opened 2
"${HOST[@]}" --show >/dev/null 2>&1 || fail "--show status $?"
wait_opened 3
"${HOST[@]}" --background >/dev/null 2>&1 &
second=$!
wait_pid $second 20
[ "$STATUS" = 0 ] || fail "second start with --background: status $STATUS"
# A start at login (the autostart entry, or the service beside it) finds the host running and
# leaves quietly: no page pops up at every login.
sleep 1
wait_opened 3
[ "$(grep -c '==== Zephyrcast host' "$log")" = "$starts" ] || fail "a second start wrote to the log"
kill -0 $host 2>/dev/null || fail "the first host ended"

echo "== Start on login"
entry="$XDG_CONFIG_HOME/autostart/zephyrcast.desktop"
st=$(state)
grep -q '"autostart":{"label":"Start on login","on":false}' <<<"$st" || fail "state: $st"
settings '{"autostart":true}'
[ -f "$entry" ] || fail "no autostart entry after the switch went on"
grep -qxF "Exec=$ZC_HOST_CMD --background" "$entry" || fail "entry: $(cat "$entry")"
grep -q '"autostart":{"label":"Start on login","on":true}' <<<"$(state)" || fail "state after on: $(state)"
settings '{"autostart":false}'
[ -e "$entry" ] && fail "the autostart entry is still there after the switch went off"
grep -q '"autostart":{"label":"Start on login","on":false}' <<<"$(state)" || fail "state after off: $(state)"

echo "== another account: the page refuses it, and its --show, --quit and start leave the host alone"
other_uid=65534
as_other() { setpriv --reuid=$other_uid --regid=$other_uid --clear-groups "$@"; }
if [ "$(id -u)" != 0 ] || ! as_other true 2>/dev/null; then
  echo "SKIP: cannot run programs as uid $other_uid here"
else
  other=$(mktemp -d)
  chown $other_uid:$other_uid "$other"
  refused=$'forbidden: this host belongs to another user\n'
  for path in /api/state /preview.jpg /api/quit /; do
    code=$(as_other curl -s -m 5 -o "$other/body" -w '%{http_code}' "http://127.0.0.1:7430$path")
    [ "$code" = 403 ] || fail "$path as uid $other_uid: status $code"
    [ "$(cat "$other/body"; echo .)" = "$refused." ] || fail "$path as uid $other_uid answered: $(cat "$other/body")"
  done
  settings '{"control":false}'
  grep -q '"control":false' <<<"$(state)" || fail "the owner could not turn control off: $(state)"
  code=$(as_other curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"control":true}' http://127.0.0.1:7430/api/settings)
  [ "$code" = 403 ] || fail "settings as uid $other_uid: status $code"
  grep -q '"control":false' <<<"$(state)" || fail "another account turned control on: $(state)"
  grep -q "\"pin\":\"$pin\"" <<<"$(state)" || fail "the owner's own request: $(state)"
  as_other "${HOST[@]}" --show >"$other/show.out" 2>&1 && fail "--show as uid $other_uid: status 0"
  grep -q 'belongs to another account' "$other/show.out" || fail "--show as uid $other_uid said: $(cat "$other/show.out")"
  as_other "${HOST[@]}" --quit >"$other/quit.out" 2>&1 && fail "--quit as uid $other_uid: status 0"
  [ "$(cat "$other/quit.out")" = "the Zephyrcast host running on this PC belongs to another account: it was left running" ] ||
    fail "--quit as uid $other_uid said: $(cat "$other/quit.out")"
  # A start of that account's own: its folders, no lock of ours; it finds the ports taken.
  mkdir -m 700 "$other/config" "$other/state" "$other/run"
  chown $other_uid:$other_uid "$other/config" "$other/state" "$other/run"
  as_other env HOME="$other" XDG_CONFIG_HOME="$other/config" XDG_STATE_HOME="$other/state" \
    XDG_RUNTIME_DIR="$other/run" "${HOST[@]}" --background >"$other/start.out" 2>&1 &
  second=$!
  wait_pid $second 30
  [ "$STATUS" = 0 ] || fail "a start as uid $other_uid: status $STATUS: $(cat "$other/start.out")"
  grep -q 'belongs to another account: this start ends and leaves it alone' "$other/start.out" ||
    fail "a start as uid $other_uid said: $(cat "$other/start.out")"
  kill -0 $host 2>/dev/null || fail "another account ended the host"
  (exec 3<>/dev/tcp/127.0.0.1/7420) 2>/dev/null || fail "7420 closed after another account's requests"
  wait_opened 3
  # Rate-limited: every refusal above fell within a minute of the first.
  [ "$(grep -c 'web page: refused' "$log")" = 1 ] || fail "refusal lines: $(grep 'web page: refused' "$log")"
  rm -rf "$other"
fi

echo "== --quit"
"${HOST[@]}" --quit >"$XDG_RUNTIME_DIR/quit.out" 2>&1 || fail "--quit status $?: $(cat "$XDG_RUNTIME_DIR/quit.out")"
wait_pid $host 20
[ "$STATUS" = 0 ] || fail "host status after --quit: $STATUS"
port_closed 7420 || fail "7420 still open after --quit"
"${HOST[@]}" --quit >/dev/null 2>&1 || fail "--quit with no host running: status $?"

echo "== the settings file holding the PIN is owner-only, also one an older host left 0644"
conf="$(data_dir)/config.json"
[ "$(stat -c %a "$conf")" = 600 ] || fail "config.json mode $(stat -c %a "$conf") after the first start"
chmod 644 "$conf"

echo "== --background opens no page; /api/quit ends the host"
"${HOST[@]}" --background >/dev/null 2>&1 &
host=$!
wait_port 7430 30 || fail "web port never accepted"
[ "$(stat -c %a "$conf")" = 600 ] || fail "config.json mode $(stat -c %a "$conf") after a start that rewrote it"
sleep 1
wait_opened 3
body=$(curl -s -m 5 http://127.0.0.1:7430/api/quit)
[ "$body" = '{}' ] || fail "/api/quit answered '$body'"
wait_pid $host 20
[ "$STATUS" = 0 ] || fail "host status after /api/quit: $STATUS"

echo "== a Wayland session is named, and its screen is asked of the portal"
wayland="This is a Wayland session: the screen is shared through the desktop's screen-sharing portal; the first time, the PC shows a dialog asking to allow it (and which screen), and the answer is kept"
# No portal answers on this session's bus (there may be no bus at all): the page says why
# nothing is captured, instead of the start-up note.
XDG_SESSION_TYPE=wayland "${HOST[@]}" --background >"$XDG_RUNTIME_DIR/wayland.out" 2>&1 &
host=$!
wait_port 7430 30 || fail "web port never accepted: $(cat "$XDG_RUNTIME_DIR/wayland.out")"
grep -qxF "$wayland" "$XDG_RUNTIME_DIR/wayland.out" || fail "standard error: $(cat "$XDG_RUNTIME_DIR/wayland.out")"
grep -qF " $wayland" "$log" || fail "not in the log: $(cat "$log")"
for ((i = 0; i < 100; i++)); do
  capture=$(state | python3 -c 'import json, sys; print(json.load(sys.stdin)["capture"])')
  case "$capture" in "cannot capture the screen: no s"*) break ;; esac
  sleep 0.1
done
# No compositor answers here: the clipboard's note follows the capture status.
clipnote=" — Clipboard sync is off: the Wayland desktop cannot be reached"
case "$capture" in
  "cannot capture the screen: no screen-sharing portal on the session bus (trying again in "*" s)$clipnote") ;;
  "cannot capture the screen: no session bus (trying again in "*" s)$clipnote") ;;
  *) fail "capture status: $capture" ;;
esac
# The status is set a moment before the line is written.
for ((i = 0; i < 50; i++)); do grep -qF "Wayland screen: cannot capture the screen: no s" "$log" && break; sleep 0.1; done
grep -qF "Wayland screen: cannot capture the screen: no s" "$log" || fail "the portal's absence is not in the log: $(cat "$log")"
[ "$(grep -cF " Clipboard sync is off: the Wayland desktop cannot be reached" "$log")" = 1 ] \
  || fail "not once in the log: $(cat "$log")"
curl -s -m 5 http://127.0.0.1:7430/api/quit >/dev/null
wait_pid $host 20
[ "$STATUS" = 0 ] || fail "host status after /api/quit: $STATUS"

echo "== an X server that ends ends the host, with status 0 and its exit hooks"
# A display of its own, so the session's stays for whatever runs after this.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$XDG_RUNTIME_DIR/xnum" >/dev/null 2>&1 &
xv=$!
for ((i = 0; i < 100; i++)); do [ -s "$XDG_RUNTIME_DIR/xnum" ] && break; sleep 0.1; done
xnum=$(head -n 1 "$XDG_RUNTIME_DIR/xnum")
[ -n "$xnum" ] || fail "the second Xvfb did not start"
DISPLAY=":$xnum" "${HOST[@]}" --background >"$XDG_RUNTIME_DIR/gone.out" 2>&1 &
host=$!
wait_port 7430 30 || { kill $xv; fail "web port never accepted: $(cat "$XDG_RUNTIME_DIR/gone.out")"; }
# The host holds its X connections once the screen has been read (a picture, or a black one).
for ((i = 0; i < 100; i++)); do
  capture=$(state | python3 -c 'import json, sys; print(json.load(sys.stdin)["capture"])' 2>/dev/null)
  [[ "$capture" == "capturing with X11 "* || "$capture" == *"black picture"* ]] && break
  sleep 0.1
done
[[ "$capture" == "capturing with X11 "* || "$capture" == *"black picture"* ]] || { kill $xv; fail "the screen was never read: $capture"; }
kill $xv
wait $xv 2>/dev/null
wait_pid $host 20
[ "$STATUS" = 0 ] || fail "host status after its X server ended: $STATUS: $(grep -n 'X display\|host ends\|PANIC\|start (' "$log"; tail -n 20 "$log")"
grep -q ' the X display has gone (the session ended): ending the host$' "$log" || fail "no line for the display's end: $(tail -n 5 "$log")"
[ "$(tail -n 1 "$log" | cut -d' ' -f3-)" = "host ends (status 0)" ] || fail "last log line: $(tail -n 1 "$log")"
port_closed 7420 || fail "7420 still open after the host ended"

echo "== --quit with 7420 held by another program and no page"
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0",7420)); s.listen(); print("ready",flush=True); time.sleep(60)' >"$XDG_RUNTIME_DIR/peer.out" &
peer=$!
for _ in $(seq 50); do grep -q ready "$XDG_RUNTIME_DIR/peer.out" && break; sleep 0.1; done
"${HOST[@]}" --quit >"$XDG_RUNTIME_DIR/quit.out" 2>&1 && fail "--quit status 0 with another program on 7420"
kill $peer 2>/dev/null; wait $peer 2>/dev/null
[ "$(cat "$XDG_RUNTIME_DIR/quit.out")" = "port 7420 is held by another program, not a Zephyrcast host: nothing was stopped" ] ||
  fail "--quit said: $(cat "$XDG_RUNTIME_DIR/quit.out")"

echo "PASS"
