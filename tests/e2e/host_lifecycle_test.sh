#!/usr/bin/env bash
# The release's host under Wine: first log line, config.json, both ports, single instance,
# quit through the web interface, and the hand-over when the viewer port is taken.
. "$(dirname "$0")/lib.sh"
stop_host
clean_data
log="$(data_dir)/host.log"

echo "== start"
wine "$HOST_EXE" >/dev/null 2>&1 &
host=$!
wait_port 7420 60 || fail "viewer port 7420 never accepted"
wait_port 7430 30 || fail "web port 7430 never accepted"
first=$(head -n 1 "$log" | cut -d' ' -f3-)
[ "$first" = "==== Zephyrcast host 1.9.7 start (windows/amd64) ====" ] || fail "first log line: $first"
head -n 1 "$log" | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} ' || fail "log stamp layout"
grep -q 'integrity check' "$log" && fail "integrity check complained: $(cat "$log")"
grep -q 'WARNING: integrity' "$log" && fail "integrity warning logged"
[ -f "$(data_dir)/config.json" ] || fail "config.json not written"
grep -q '"v": 2' "$(data_dir)/config.json" || fail "config.json: $(cat "$(data_dir)/config.json")"
pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$(data_dir)/config.json")
[[ "$pin" =~ ^[0-9]{6}$ ]] || fail "PIN $pin"
grep -q "$pin" "$log" && fail "the PIN reached the log"
(exec 3<>/dev/tcp/::1/7420) 2>/dev/null || fail "7420 over IPv6"

echo "== second start in the same session"
size_before=$(stat -c %s "$log")
wine "$HOST_EXE" >/dev/null 2>&1 &
second=$!
st=$(wait_pid $second 20)
[ "$st" = 0 ] || fail "second instance status $st"
[ "$(stat -c %s "$log")" = "$size_before" ] || fail "second instance wrote to the log"

echo "== quit through the web interface"
body=$(curl -s -m 5 http://127.0.0.1:7430/api/show)
[ "$body" = '{"shown":true}' ] || fail "/api/show answered '$body'"
body=$(curl -s -m 5 http://127.0.0.1:7430/api/quit)
[ "$body" = '{}' ] || fail "/api/quit answered '$body'"
st=$(wait_pid $host 20)
[ "$st" = 0 ] || fail "host status after /api/quit: $st"

echo "== hand-over with 7420 held by another program"
peer_out=$(mktemp)
python3 "$ZC_TOP/tests/e2e/fake_peer.py" 7420 7430 "not a host" 60 >"$peer_out" 2>&1 &
peer=$!
for _ in $(seq 50); do grep -q ready "$peer_out" && break; sleep 0.1; done
t0=$(date +%s.%N)
wine "$HOST_EXE" >/dev/null 2>&1 &
host=$!
st=$(wait_pid $host 60)
t1=$(date +%s.%N)
kill $peer 2>/dev/null; wait $peer 2>/dev/null
[ "$st" = 0 ] || fail "hand-over status $st"
paths=$(awk '$1 != "ready" {print $2}' "$peer_out" | tr '\n' ' ')
[ "$paths" = "/api/show /api/quit " ] || fail "requests seen: $paths"
gap=$(awk '$2=="/api/quit"{q=$1} END{print q}' "$peer_out")
awk -v a="$t0" -v b="$t1" 'BEGIN{exit !(b - a >= 1.2)}' || fail "host ended before the 1.2 s retry"
rm -f "$peer_out"

echo "PASS"
