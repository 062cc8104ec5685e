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
pa_pid=""
rec_pid=""
stop_pulse() {
  [ -n "$rec_pid" ] && { kill "$rec_pid" 2>/dev/null; wait "$rec_pid" 2>/dev/null; rec_pid=""; }
  [ -n "$pa_pid" ] && { kill "$pa_pid" 2>/dev/null; wait "$pa_pid" 2>/dev/null; pa_pid=""; }
  unset PULSE_SERVER
}
cleanup() { stop_host; stop_pulse; rm -rf "$work"; }
stop_host
trap cleanup EXIT
xsetroot -solid '#3a6ea5' 2>/dev/null || fail "xsetroot"

# start_pulse NAME DESCRIPTION: a private server whose only (and default) sink is a null sink.
start_pulse() {
  local rt="$work/$1"
  mkdir -p "$rt"
  cat >"$rt/default.pa" <<PA
load-module module-native-protocol-unix socket=$rt/native auth-anonymous=1
load-module module-null-sink sink_name=$1 rate=48000 channels=2 sink_properties='device.description="$2"'
set-default-sink $1
PA
  HOME="$rt" XDG_RUNTIME_DIR="$rt" PULSE_RUNTIME_PATH="$rt" \
    pulseaudio -n -F "$rt/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target="file:$rt/pulse.log" </dev/null >/dev/null 2>&1 &
  pa_pid=$!
  # Wine's sound driver and the PulseAudio tools find the server through this.
  export PULSE_SERVER="unix:$rt/native"
  local i
  for ((i = 0; i < 100; i++)); do
    pactl list short sinks 2>/dev/null | grep -q "^[0-9]*[[:space:]]$1[[:space:]]" && return 0
    sleep 0.1
  done
  fail "private PulseAudio server did not start: $(cat "$rt/pulse.log" 2>/dev/null)"
}

start_host() {
  clean_data
  wine "$HOST_EXE" >/dev/null 2>&1 &
  wait_port 7420 60 || fail "viewer port 7420 never accepted"
  wait_port 7430 30 || fail "web port never accepted"
  pin=$(sed -n 's/.*"pin": "\(.*\)".*/\1/p' "$(data_dir)/config.json")
  log="$(data_dir)/host.log"
}

# A 1 kHz tone at half of full scale, 48 kHz mono 16-bit little-endian: 2 s, and 0.2 s.
python3 - "$work" <<'PY'
import math, struct, sys
for name, secs in (("tone.raw", 2.0), ("short.raw", 0.2)):
    n = int(48000 * secs)
    pcm = struct.pack("<%dh" % n, *(int(16384 * math.sin(2 * math.pi * 1000 * i / 48000)) for i in range(n)))
    open(f"{sys.argv[1]}/{name}", "wb").write(pcm)
PY

echo "== microphone into the cable"
start_pulse zccable "CABLE Input (Zephyrcast test cable)"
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
python3 - "$work/rec.raw" <<'PY' || fail "the recorded sound is not the tone that was sent"
import math, struct, sys
data = open(sys.argv[1], "rb").read()
x = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
want_rms = 16384 / math.sqrt(2)
block = 480  # 10 ms
loud = []
for b in range(0, len(x) - block + 1, block):
    s = x[b : b + block]
    r = math.sqrt(sum(v * v for v in s) / block)
    if r > want_rms / 2:
        loud.append(b)
secs = len(loud) * block / 48000
runs = sum(1 for i, b in enumerate(loud) if i == 0 or loud[i - 1] != b - block)
# Upward zero crossings inside the tone, placed between samples by linear interpolation.
periods, last = [], None
for b in loud:
    for i in range(max(b, 1), b + block):
        if x[i - 1] < 0 <= x[i]:
            at = i - 1 + (-x[i - 1]) / (x[i] - x[i - 1])
            if last is not None and at - last < 96:
                periods.append(at - last)
            last = at
freq = 48000 / (sum(periods) / len(periods)) if periods else 0
power = [v * v for b in loud for v in x[b : b + block]]
level = 10 * math.log10(sum(power) / len(power) / want_rms ** 2) if power else -99
first = loud[0] / 48000 if loud else 0
print(f"recorded {len(x) / 48000:.2f} s; tone {secs:.2f} s from {first:.2f} s in {runs} piece(s), {freq:.1f} Hz,"
      f" level {level:+.2f} dB")
ok = abs(freq - 1000) <= 20 and abs(level) <= 1.0 and 1.96 <= secs <= 2.04
sys.exit(0 if ok else 1)
PY

echo "== system sound set-up"
# Wine has no loopback capture client: set-up gets that far, logs that step, and the host runs on.
grep -q ' audio: no capture client (0x88890003)$' "$log" || fail "no capture client line in host.log: $(cat "$log")"
grep -q 'audio disabled:' "$log" && fail "the audio task faulted: $(cat "$log")"
stop_host
stop_pulse

echo "== no cable"
start_pulse zcspeakers "Speakers (Zephyrcast test output)"
start_host
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 3 --mic "$work/short.raw" --seconds 1.5 >"$work/v2.out" 2>&1
st=$?
[ $st = 0 ] || fail "zcview exited $st: $(cat "$work/v2.out")"
grep -q '^info mic=0$' "$work/v2.out" || fail "no mic=0 at the hello: $(cat "$work/v2.out")"
n=$(grep -c ' microphone: no virtual audio cable found (install VB-Cable to use the headset microphone)$' "$log")
[ "$n" = 1 ] || fail "expected one 'no virtual audio cable found' line for ten messages, got $n: $(cat "$log")"
grep -q 'microphone: playing' "$log" && fail "played into a device that is no cable: $(cat "$log")"

echo "PASS"
