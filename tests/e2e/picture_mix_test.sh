#!/usr/bin/env bash
# A whole-picture viewer (version 0) and a band-delta viewer (version 2) on one host (the
# release's under Wine, or the native Linux host) at once, the screen changing once a second for 10 s: both follow every change, about ten
# pictures each, and neither starves the other.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
stop_host
trap stop_host EXIT
clean_data
work=$(mktemp -d)

xsetroot -solid '#204060' || fail "xsetroot"
xdotool mousemove 1279 719 2>/dev/null || true

# In the background: its window would change the screen with its own figures.
"${HOST[@]}" --background >/dev/null 2>&1 &
# The reference and the viewers wait for the tray icon, so only the test's changes reach them.
wait_host_up
pin=$(host_pin)
# Pictures are counted change by change: a still screen's refined picture after each change
# would add one more each (their test is still_sharp_test.sh).
curl -s -m 5 -H 'Content-Type: application/json' -d '{"refinequality":20}' http://127.0.0.1:7430/api/settings >/dev/null \
  || fail "settings"

"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --seconds 12 -v >"$work/v0.out" 2>&1 &
v0=$!
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --seconds 12 -v >"$work/v2.out" 2>&1 &
v2=$!
sleep 1
# Ten changes of the whole screen, about one a second: a little less, so that the host's own
# refresh of an unchanged screen (after more than a second) does not slip in between.
colours=(802020 208020 202080 808020 208080 802080 a06040 40a060 6040a0 a0a0a0)
for c in "${colours[@]}"; do
  xsetroot -solid "#$c"
  sleep 0.9
done
wait_pid $v0 30
[ "$STATUS" = 0 ] || fail "zcview --version 0 status $STATUS: $(cat "$work/v0.out")"
wait_pid $v2 30
[ "$STATUS" = 0 ] || fail "zcview --version 2 status $STATUS: $(cat "$work/v2.out")"

pictures=$(grep -c '^picture ' "$work/v0.out")
deltas=$(grep -c '^delta ' "$work/v2.out")
echo "version 0: $pictures pictures; version 2: $deltas deltas"
# Each gets its first picture on joining, then one per change; whole pictures add the
# once-a-second refresh of the unchanged screen before the first and after the last change.
# Starved by the preview, the whole-picture viewer would get one or two.
[ "$pictures" -ge 10 ] && [ "$pictures" -le 16 ] || fail "version 0 got $pictures pictures: $(cat "$work/v0.out")"
[ "$deltas" -ge 10 ] && [ "$deltas" -le 12 ] || fail "version 2 got $deltas deltas: $(cat "$work/v2.out")"

rm -rf "$work"
echo "PASS"
