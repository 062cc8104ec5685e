#!/usr/bin/env bash
# The headset microphone into a real virtual audio cable, and the system sound set-up, under Wine.
# A private PulseAudio server (its own runtime folder and socket, ended with the test) gives Wine
# its sound devices: a null sink described "CABLE Input ..." is the cable, and what the host
# plays into it is recorded from the sink's monitor.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW (the native build comes first in make test)"
for t in pulseaudio pactl parec python3; do command -v $t >/dev/null || fail "$t is not installed (scripts/bootstrap)"; done

work=$(mktemp -d)
rec_pid=""
stop_rec() { [ -n "$rec_pid" ] && { kill "$rec_pid" 2>/dev/null; wait "$rec_pid" 2>/dev/null; rec_pid=""; }; }
cleanup() { stop_host; stop_rec; stop_pulse; rm -rf "$work"; }
stop_host
trap cleanup EXIT
xsetroot -solid '#3a6ea5' 2>/dev/null || fail "xsetroot"

start_host() {
  clean_data
  wine "$HOST_EXE" >/dev/null 2>&1 &
  wait_port 7420 60 || fail "viewer port 7420 never accepted"
  wait_port 7430 30 || fail "web port never accepted"
  pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$(data_dir)/config.json")
  log="$(data_dir)/host.log"
}

# A 1 kHz tone at half of full scale, 48 kHz mono 16-bit little-endian: 2 s, and 0.2 s.
tone="$(dirname "$0")/tone.py"
python3 "$tone" make "$work/tone.raw" 1000 2 && python3 "$tone" make "$work/short.raw" 1000 0.2 || fail "tone.py make"

echo "== microphone into the cable"
start_pulse "$work/zccable" zccable "CABLE Input (Zephyrcast test cable)"
start_host
parec -d zccable.monitor --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 >"$work/rec.raw" &
rec_pid=$!
# The recording must run before the first sound is played.
for ((i = 0; i < 100; i++)); do
  [ "$(stat -c %s "$work/rec.raw")" -ge 9600 ] && break
  sleep 0.05
done
[ "$(stat -c %s "$work/rec.raw")" -ge 9600 ] || fail "parec records nothing from zccable.monitor"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --mic "$work/tone.raw" --seconds 4 >"$work/v1.out" 2>&1
st=$?
sleep 0.5
kill "$rec_pid"; wait "$rec_pid" 2>/dev/null; rec_pid=""
[ $st = 0 ] || fail "zcview exited $st: $(cat "$work/v1.out")"
grep -q '^info mic=1$' "$work/v1.out" || fail "no mic=1 at the hello: $(cat "$work/v1.out")"
# The host kept serving the viewer while it set up sound.
frames=$(sed -n 's/^received \([0-9]*\) frames.*/\1/p' "$work/v1.out")
[ "${frames:-0}" -ge 1 ] || fail "the viewer was not served: $(cat "$work/v1.out")"
grep -q ' microphone: playing the headset microphone into the virtual audio cable$' "$log" \
  || fail "no microphone line in host.log: $(cat "$log")"
python3 "$tone" check "$work/rec.raw" 1000 --min-seconds 1.96 --max-seconds 2.04 \
  || fail "the recorded sound is not the tone that was sent"

echo "== system sound set-up"
# Wine has no loopback capture client: set-up gets that far, logs that step, and the host runs on.
grep -q ' audio: no capture client (0x88890003)$' "$log" || fail "no capture client line in host.log: $(cat "$log")"
grep -q 'audio disabled:' "$log" && fail "the audio task faulted: $(cat "$log")"
stop_host
stop_pulse

echo "== no cable"
start_pulse "$work/zcspeakers" zcspeakers "Speakers (Zephyrcast test output)"
start_host
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --mic "$work/short.raw" --seconds 1.5 >"$work/v2.out" 2>&1
st=$?
[ $st = 0 ] || fail "zcview exited $st: $(cat "$work/v2.out")"
grep -q '^info mic=0$' "$work/v2.out" || fail "no mic=0 at the hello: $(cat "$work/v2.out")"
n=$(grep -c ' microphone: no virtual audio cable found (install VB-Cable to use the headset microphone)$' "$log")
[ "$n" = 1 ] || fail "expected one 'no virtual audio cable found' line for ten messages, got $n: $(cat "$log")"
grep -q 'microphone: playing' "$log" && fail "played into a device that is no cable: $(cat "$log")"

echo "PASS"
