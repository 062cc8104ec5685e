#!/usr/bin/env bash
# The Linux host's Wayland input and clipboard backends inside a real compositor: a headless sway
# (software rendering, no input devices of its own) in a private runtime folder and D-Bus session.
# The probe calls the backends as the viewer's messages do; wev, a Wayland client with a window,
# shows the pointer's motion, buttons and wheel and the keys' keysyms (a non-ASCII character
# included), and wl-copy / wl-paste check the clipboard both ways.
# Then the host itself runs in the session (with a private PulseAudio server) and a viewer
# (zcview) drives the same way through it; its sound starts as in an X11 session.
#   wayland_input_test.sh PROBE HOST ZCVIEW
# sway refuses to run as root, so a root run uses the unprivileged account zcwayland (made when
# missing).
set -u
usage="usage: wayland_input_test.sh PROBE HOST ZCVIEW"
probe=$(realpath "${1:?$usage}")
host=$(realpath "${2:?$usage}")
zcview=$(realpath "${3:?$usage}")
fail() { echo "FAIL: $*" >&2; exit 1; }
for t in sway swaymsg wev wl-copy wl-paste dbus-run-session stdbuf; do
  command -v $t >/dev/null || fail "$t is not installed (scripts/bootstrap)"
done

work=$(mktemp -d /tmp/zc-wayland-input.XXXXXX)
chmod 755 "$work"
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  user=zcwayland
  id "$user" >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin -d /nonexistent "$user" || fail "useradd $user"
fi
run="$work/run"
mkdir -p "$run" "$work/home/config" "$work/home/state" "$work/bin"
chown -R "$user" "$run" "$work/home" && chmod 700 "$run"
# The host looks for adb on PATH every few seconds; a scripted one with no devices answers.
cp "$(dirname "$0")/../../tools/adb-standin/adb" "$work/bin/adb"

# as_user CMD...: CMD as the session's user, in the session's environment.
as_user() {
  local env=(env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" XDG_RUNTIME_DIR="$run"
             XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" ASAN_OPTIONS=detect_leaks=0
             ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY} ${SWAYSOCK:+SWAYSOCK=$SWAYSOCK}
             ${PULSE_SERVER:+PULSE_SERVER=$PULSE_SERVER})
  if [ "$(id -u)" = 0 ]; then runuser -u "$user" -- "${env[@]}" "$@"; else "${env[@]}" "$@"; fi
}

sway_pid=""
bg_pids=()
cleanup() {
  local p
  curl -s -m 5 http://127.0.0.1:7430/api/quit >/dev/null 2>&1
  for p in host wev pulse sway; do [ -f "$run/$p.pid" ] && kill "$(cat "$run/$p.pid")" 2>/dev/null; done
  for p in "${bg_pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$sway_pid" ] && wait "$sway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# start_sway: a headless sway with one 1280x720 output in a D-Bus session of its own; sets
# WAYLAND_DISPLAY and SWAYSOCK once it answers.
start_sway() {
  cat >"$work/sway.cfg" <<'EOF'
xwayland disable
output * resolution 1280x720 bg #203040 solid_color
default_border none
EOF
  unset WAYLAND_DISPLAY SWAYSOCK
  as_user env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    dbus-run-session -- sh -c "echo \$\$ >'$run/sway.pid'; exec sway -c '$work/sway.cfg'" >"$work/sway.log" 2>&1 &
  sway_pid=$!
  local i sock
  for i in $(seq 1 100); do
    sock=$(ls "$run" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -1)
    [ -n "$sock" ] && [ -n "$(ls "$run" | grep -E '^sway-ipc\..*\.sock$')" ] && break
    sleep 0.1
  done
  [ -n "$sock" ] || { tail -5 "$work/sway.log" >&2; fail "sway did not start"; }
  export WAYLAND_DISPLAY=$sock
  export SWAYSOCK="$run/$(ls "$run" | grep -E '^sway-ipc\..*\.sock$' | head -1)"
  for i in $(seq 1 50); do as_user swaymsg -t get_outputs >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "sway does not answer on $SWAYSOCK"
}

# wait_for FILE PATTERN [SECONDS]: true once FILE holds a line matching PATTERN.
wait_for() {
  local i
  for i in $(seq 1 $((${3:-5} * 10))); do
    tr -d '\000' <"$1" 2>/dev/null | grep -aqE -- "$2" && return 0
    sleep 0.1
  done
  return 1
}

start_sway

# --- pointer and keys into a window ---
# Programs of the session are ended by the process ids they write: runuser passes no signal on.
as_user sh -c "echo \$\$ >'$run/wev.pid'; exec stdbuf -oL wev" >"$work/wev.log" 2>&1 &
bg_pids+=($!)
wait_for "$work/wev.log" 'xdg_toplevel\] configure: width: 1280; height: 720' || fail "wev's window was not shown"

# The devices are made at the first event; the window's client needs a moment to take the seat's
# new pointer and keyboard before the events that matter.
# Monitor 0 is the host's stand-in 1920x1080 (no X display here): fractions map onto the layout.
as_user "$probe" move 0.1 0.1 sleep 500 move 0.5 0.5 \
  move 0.25 0.75 button 0 1 button 0 0 button 1 1 button 1 0 wheel -240 wheel 120 \
  key 41 1 key 41 0 key 10 1 key 42 1 key 42 0 key 10 0 key 0d 1 key 0d 0 \
  type $'x\xc3\xa9\xe2\x82\xac' sleep 200 >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; fail "probe"; }
grep -q "input: the compositor's virtual pointer and keyboard" "$work/probe.log" || { cat "$work/probe.log" >&2; fail "the probe did not use the virtual devices"; }
wev_has() { wait_for "$work/wev.log" "$1" 3 || { tr -d '\000' <"$work/wev.log" | tail -40 >&2; fail "wev did not see: $2"; }; }
wev_has 'motion: .*x, y: 640\.0+, 360\.0+' "the pointer at the centre"
wev_has 'motion: .*x, y: 320\.0+, 540\.0+' "the pointer at (0.25, 0.75) of the output"
wev_has 'button: 272 \(left\), state: 1 \(pressed\)' "a left press"
wev_has 'button: 272 \(left\), state: 0 \(released\)' "a left release"
wev_has 'button: 273 \(right\), state: 1 \(pressed\)' "a right press"
wev_has 'axis_stop: axis: 0 \(vertical\), discrete: 2' "two notches towards the user (down)"
wev_has 'axis_stop: axis: 0 \(vertical\), discrete: -1' "one notch away from the user (up)"
wev_has 'sym: a +\(97\), utf8: .a.' "the A key without Shift"
wev_has 'depressed: 00000001: Shift' "Shift held"
wev_has 'sym: B +\(66\), utf8: .B.' "Shift+B"
wev_has 'sym: Return' "Enter"
wev_has "utf8: 'x'" "typed x"
wev_has "sym: eacute +\(233\), utf8: 'é'" "typed é (a key lent to it)"
wev_has "utf8: '€'" "typed €"

# --- clipboard both ways ---
as_user "$probe" clip-wait >"$work/wait.out" 2>&1 &
waiter=$!
sleep 0.5
as_user wl-copy "copié sous Wayland ✓" || fail "wl-copy"
wait "$waiter"
[ "$(tail -1 "$work/wait.out")" = "copié sous Wayland ✓" ] || { cat "$work/wait.out" >&2; fail "the host did not see the Wayland client's copy"; }
got=$(as_user "$probe" clip-read | tail -1)
[ "$got" = "copié sous Wayland ✓" ] || fail "the host read '$got' from the clipboard"

as_user "$probe" clip-set "from the headset ✓ 🎧" sleep 2000 >"$work/set.out" 2>&1 &
setter=$!
got=""
for _ in $(seq 1 20); do
  got=$(as_user timeout 2 wl-paste -n 2>/dev/null)
  [ "$got" = "from the headset ✓ 🎧" ] && break
  sleep 0.1
done
[ "$got" = "from the headset ✓ 🎧" ] || fail "wl-paste read '$got', not the host's text"
wait "$setter"

# A text larger than a pipe holds at once, both ways.
big=$(python3 -c 'print("é" * 60000 + "end", end="")')
printf '%s' "$big" | as_user wl-copy || fail "wl-copy of a large text"
got=$(as_user "$probe" clip-read)
[ "$got" = "$big" ] || fail "the host read ${#got} characters of the large copy, not ${#big}"
as_user "$probe" clip-set "$big" sleep 2000 >"$work/set.out" 2>&1 &
setter=$!
got=""
for _ in $(seq 1 20); do
  got=$(as_user timeout 2 wl-paste -n 2>/dev/null)
  [ "$got" = "$big" ] && break
  sleep 0.1
done
[ "$got" = "$big" ] || fail "wl-paste read ${#got} characters of the host's large text, not ${#big}"
wait "$setter"

# --- the host, driven by a viewer ---
# Sound: a private PulseAudio server of the session's user, as a desktop session has one.
mkdir -p "$work/pulse" && chown "$user" "$work/pulse"
cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=zcout rate=48000 channels=2
set-default-sink zcout
PA
as_user sh -c "echo \$\$ >'$run/pulse.pid'; exec pulseaudio -n -F '$work/pulse.pa' --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no --log-target=file:'$work/pulse/pulse.log'" </dev/null >/dev/null 2>&1 &
bg_pids+=($!)
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 1 100); do as_user pactl list short sinks 2>/dev/null | grep -q zcout && break; sleep 0.1; done
as_user pactl list short sinks 2>/dev/null | grep -q zcout || fail "the private PulseAudio server did not start"
as_user sh -c "echo \$\$ >'$run/host.pid'; exec '$host' --background" >"$work/host.out" 2>&1 &
bg_pids+=($!)
up=0
for _ in $(seq 1 300); do
  (exec 3<>/dev/tcp/127.0.0.1/7420) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/7430) 2>/dev/null && { up=1; break; }
  sleep 0.1
done
[ $up = 1 ] || { cat "$work/host.out" >&2; fail "the host did not open its ports"; }
pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$work/home/config/zephyrcast/config.json")
[ -n "$pin" ] || fail "no PIN in the host's settings"
hostlog="$work/home/state/zephyrcast/host.log"
seen=$(tr -d '\000' <"$work/wev.log" | wc -l)
# The first move makes the devices; the rest waits a second for the window's client to take them.
"$zcview" 127.0.0.1 --pin "$pin" --seconds 3 --send M:0.5,0.5 --send-at 1 M:0.75,0.25 \
  --send-at 1 B:2,1 --send-at 1 B:2,0 --send-at 1 K:0x5A,1 --send-at 1 K:0x5A,0 \
  --send-at 1 "T:ü" --send-at 1 "C:from the viewer ✓" --send-at 1.2 K:0x10,1 --send-at 1.2 B:0,1 \
  >"$work/zcview.out" 2>&1 \
  || { cat "$work/zcview.out" >&2; fail "zcview"; }
since() { tr -d '\000' <"$work/wev.log" | tail -n +"$((seen + 1))" >"$work/wev.new"; }
host_wev() {
  local i
  for i in $(seq 1 30); do since; grep -aqE -- "$1" "$work/wev.new" && return 0; sleep 0.1; done
  tail -30 "$work/wev.new" >&2; tail -20 "$hostlog" >&2; fail "through the host, wev did not see: $2"
}
host_wev 'motion: .*x, y: 960\.0+, 180\.0+' "the pointer at (0.75, 0.25)"
host_wev 'button: 274 \(middle\), state: 1 \(pressed\)' "a middle press"
host_wev 'sym: z +\(122\)' "the Z key"
host_wev "sym: udiaeresis +\(252\), utf8: 'ü'" "typed ü"
# The viewer left holding Shift and the left button: both are let go.
host_wev 'key: 50; state: 0 \(released\)' "Shift let go when the viewer left"
host_wev 'button: 272 \(left\), state: 0 \(released\)' "the left button let go when the viewer left"
got=$(as_user timeout 2 wl-paste -n 2>/dev/null)
[ "$got" = "from the viewer ✓" ] || fail "wl-paste read '$got', not the viewer's text"
grep -q "clipboard from the viewer" "$work/zcview.out" && fail "the viewer's own text came back to it"

"$zcview" 127.0.0.1 --pin "$pin" --seconds 4 >"$work/zcview2.out" 2>&1 &
viewer=$!
sleep 1.5
as_user wl-copy "copied in sway ✓" || fail "wl-copy"
wait "$viewer" || { cat "$work/zcview2.out" >&2; fail "zcview"; }
grep -qxF "clipboard copied in sway ✓" "$work/zcview2.out" || { cat "$work/zcview2.out" >&2; fail "the viewer did not get the Wayland copy"; }
# Control off: a viewer's pointer and keys change nothing.
curl -s -m 5 -H 'Content-Type: application/json' -d '{"control":false}' http://127.0.0.1:7430/api/settings >/dev/null \
  || fail "the page did not take control off"
seen=$(tr -d '\000' <"$work/wev.log" | wc -l)
"$zcview" 127.0.0.1 --pin "$pin" --seconds 1.5 --send M:0.1,0.1 --send B:0,1 --send B:0,0 --send K:0x51,1 \
  --send K:0x51,0 --send "T:no" >"$work/off.out" 2>&1 || { cat "$work/off.out" >&2; fail "zcview"; }
sleep 0.3
since
grep -aqE 'motion|button:|key:' "$work/wev.new" && { cat "$work/wev.new" >&2; fail "input reached wev with control off"; }
grep -q "input: the compositor's virtual pointer and keyboard" "$hostlog" || fail "the host's log does not name the virtual devices"
# Sound needs no display: the viewers above were sent the default output's sound.
grep -q ' audio capture on: 48000 Hz, 2 ch' "$hostlog" || { cat "$hostlog" >&2; fail "the host captured no sound in the Wayland session"; }

echo "PASS: wayland input and clipboard"
