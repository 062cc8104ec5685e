#!/usr/bin/env bash
# The Linux host's Wayland input and clipboard backends inside a real compositor: a headless sway
# (software rendering, no input devices of its own) in a private runtime folder and D-Bus session.
# The probe calls the backends as the viewer's messages do; wev, a Wayland client with a window,
# shows the pointer's motion, buttons and wheel and the keys' keysyms (a non-ASCII character
# included), and wl-copy / wl-paste check the clipboard both ways.
#   wayland_input_test.sh PROBE
# sway refuses to run as root, so a root run uses the unprivileged account zcwayland (made when
# missing).
set -u
probe=$(realpath "${1:?usage: wayland_input_test.sh PROBE}")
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
mkdir -p "$run" && chown "$user" "$run" && chmod 700 "$run"

# as_user CMD...: CMD as the session's user, in the session's environment.
as_user() {
  local env=(env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$run" ASAN_OPTIONS=detect_leaks=0
             ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY} ${SWAYSOCK:+SWAYSOCK=$SWAYSOCK})
  if [ "$(id -u)" = 0 ]; then runuser -u "$user" -- "${env[@]}" "$@"; else "${env[@]}" "$@"; fi
}

sway_pid=""
bg_pids=()
cleanup() {
  local p
  for p in wev sway; do [ -f "$run/$p.pid" ] && kill "$(cat "$run/$p.pid")" 2>/dev/null; done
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

echo "PASS: wayland input and clipboard"
