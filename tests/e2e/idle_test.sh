#!/usr/bin/env bash
# One band-delta viewer on the release's host and a still screen: after a few quiet seconds the
# capture loop has slowed down to its slowest rate, /api/state shows it and the host's grab
# count follows it; pointer moves from the viewer bring the full rate back and are answered with
# deltas. The host's CPU seconds per second, idle and busy, are printed for the record.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
command -v xcalc >/dev/null || fail "xcalc not installed"
calc=
stop_all() { [ -n "$calc" ] && kill "$calc" 2>/dev/null; stop_host; }
stop_host
trap stop_all EXIT
clean_data
work=$(mktemp -d)
slow=5       # grabs a second at the slowest interval (200 ms)
moves_at=10  # seconds after the viewer's hello: the first pointer move; one every 250 ms for 4 s

xsetroot -solid '#305070' || fail "xsetroot"
xdotool mousemove 1279 719 2>/dev/null || true

# In the background: its window would change the screen with its own figures.
"${HOST[@]}" --background >/dev/null 2>&1 &
wait_host_up
pin=$(host_pin)
full=$(sed -n 's/.*"fps": \([0-9]*\).*/\1/p' "$(data_dir)/config.json")
# The still screen must send nothing after its first picture here: its sharp copy, sent once
# 150 ms later at the refinement quality, is left off (its test is still_sharp_test.sh).
curl -s -m 5 -H 'Content-Type: application/json' -d '{"refinequality":20}' http://127.0.0.1:7430/api/settings >/dev/null \
  || fail "settings"
[ -n "$full" ] || fail "no frame rate in config.json"

# The pointer is not drawn over the bare desktop here, so it moves over a calculator, whose
# buttons light up under it: what a pointer move shows on a real desktop. Still otherwise.
xcalc -geometry +400+150 >/dev/null 2>&1 &
calc=$!
xdotool search --sync --onlyvisible --name '^Calculator$' >/dev/null || fail "xcalc never showed"
sleep 1  # its first paint
read -r sw sh < <(xdotool getdisplaygeometry)

# The host program as Linux sees it (Wine runs it as a process of its own).
host_pids=$(pgrep -f "$(basename "${HOST[-1]}")" | tr '\n' ' ')
[ -n "$host_pids" ] || fail "no host process found"
echo "host process: $host_pids"
ticks=$(getconf CLK_TCK)
# Nothing slower than the shell in what is timed (a Python start can take a second on a loaded
# machine): times in microseconds, CPU in clock ticks, the replies kept for later.
us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
# cpu_ticks PID...: user and system time used so far, in clock ticks.
cpu_ticks() {
  local t=0 p f
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    f=$(<"/proc/$p/stat")
    f=${f##*) }         # the fields after the command name
    set -- $f
    t=$((t + ${12} + ${13}))  # utime and stime
  done
  echo "$t"
}
state() { curl -s -m 10 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/state; }
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# The state and the time its request began: the grab count is read first thing, the slow part
# of the reply (the PC's addresses, under Wine) comes after it.
sample() { T=$(us); S=$(state); [ -n "$S" ] || fail "no /api/state reply"; }
# at MS: waits until that many milliseconds after the viewer's hello.
at() {
  local left=$(((hello + $1 * 1000 - $(us)) / 1000))
  ((left > 0)) && sleep "$((left / 1000)).$(printf %03d $((left % 1000)))"
  return 0
}

# The viewer, each of its lines stamped with the time it was read. The pointer goes back and
# forth between two of the calculator's buttons.
mapfile -t moves < <(python3 -c "
for i in range(17):
    print('--send-at'); print($moves_at + i * 0.25); print(f'M:{(500 if i % 2 else 430) / $sw:.4f},{450 / $sh:.4f}')")
("$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --seconds 17 -v "${moves[@]}" 2>&1; echo "exit $?") |
  while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$work/v2.out" &
viewer=$!
for ((i = 0; i < 100; i++)); do
  hello=$(awk '/ connected to /{sub(/\./, "", $1); print $1; exit}' "$work/v2.out")
  [ -n "$hello" ] && break
  sleep 0.1
done
[ -n "$hello" ] || fail "the viewer never connected: $(cat "$work/v2.out")"

# Idle: well past the quiet second and the slowing down. The CPU is read apart from the state
# requests, which cost the host something of their own.
at 5000;  sample; s1=$S t1=$T; c1=$(cpu_ticks $host_pids); u1=$(us)
at 8500;  c2=$(cpu_ticks $host_pids); u2=$(us); sample; s2=$S t2=$T
# Busy: the pointer moving (from 10 s to 14 s).
at 10500; sample; s3=$S t3=$T; c3=$(cpu_ticks $host_pids); u3=$(us)
at 13500; c4=$(cpu_ticks $host_pids); u4=$(us); sample; s4=$S t4=$T
wait_pid $viewer 30
grep -q '^[0-9.]* exit 0$' "$work/v2.out" || fail "zcview: $(cat "$work/v2.out")"

timeline() {
  echo "samples, seconds after the hello, rate shown, grabs so far:"
  for i in 1 2 3 4; do
    local s t; eval "s=\$s$i t=\$t$i"
    echo "  $(python3 -c "print(f'{($t - $hello) / 1e6:6.2f}')") $(field "$s" capturerate) $(field "$s" grabs)"
  done
  echo "viewer:"; sed 's/^/  /' "$work/v2.out"
  echo "host.log:"; sed 's/^/  /' "$(log_dir)/host.log"
}
fail() { timeline >&2; echo "FAIL: $*" >&2; exit 1; }

r1=$(field "$s1" capturerate); r2=$(field "$s2" capturerate)
r3=$(field "$s3" capturerate); r4=$(field "$s4" capturerate)
g1=$(field "$s1" grabs); g2=$(field "$s2" grabs); g3=$(field "$s3" grabs); g4=$(field "$s4" grabs)
read -r idle_rate busy_rate idle_cpu busy_cpu < <(python3 -c "
print(f'{($g2 - $g1) * 1e6 / ($t2 - $t1):.2f} {($g4 - $g3) * 1e6 / ($t4 - $t3):.2f}',
      f'{($c2 - $c1) / $ticks * 1e6 / ($u2 - $u1):.3f} {($c4 - $c3) / $ticks * 1e6 / ($u4 - $u3):.3f}')")
echo "idle: capture rate shown $r1 and $r2, $idle_rate grabs/s counted; host CPU $idle_cpu s/s"
echo "busy: capture rate shown $r3 and $r4, $busy_rate grabs/s counted; host CPU $busy_cpu s/s"
echo "host CPU per second idle / busy: $(python3 -c "print(f'{$idle_cpu / $busy_cpu:.2f}' if $busy_cpu > 0 else '-')")"

[ "$r1" = "$slow" ] && [ "$r2" = "$slow" ] || fail "the still screen's capture rate showed $r1 and $r2, not $slow"
# Over three and a half seconds the count follows the rate shown (a grab more or less at either
# end, and some lateness of the host's wake-ups on this shared machine).
python3 -c "import sys; sys.exit(0 if $slow * 0.75 <= $idle_rate <= $slow + 0.7 else 1)" ||
  fail "$idle_rate grabs/s counted while the rate shown was $slow"
[ "$r3" = "$full" ] && [ "$r4" = "$full" ] ||
  fail "while the pointer moved the capture rate showed $r3 and $r4, not the full $full"
python3 -c "import sys; sys.exit(0 if $busy_rate > $slow * 1.5 else 1)" ||
  fail "only $busy_rate grabs/s counted while the pointer moved"

# The first delta is the whole picture at the start; the still screen sends nothing more until
# the pointer moves, and the moves are answered with deltas.
first_move=$(python3 -c "print($hello / 1e6 + $moves_at)")
before=$(awk -v m="$first_move" '$2 == "delta" && $1 < m' "$work/v2.out" | wc -l)
after=$(awk -v m="$first_move" '$2 == "delta" && $1 >= m' "$work/v2.out" | wc -l)
answer=$(awk -v m="$first_move" '$2 == "delta" && $1 >= m {printf "%.0f", ($1 - m) * 1000; exit}' "$work/v2.out")
echo "deltas: $before before the first move, $after after it (the first ${answer:-?} ms after the move was due)"
[ "$before" = 1 ] || fail "$before deltas before the pointer moved, not just the first picture"
[ "$after" -ge 1 ] || fail "the pointer moves were not answered with a delta"

rm -rf "$work"
echo "PASS"
