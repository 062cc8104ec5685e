#!/usr/bin/env bash
# `make run` as a newcomer meets it: scripts/run-host on a fresh prefix of its own and no X
# display. The host must capture a desktop that is not black, a test viewer must get pictures,
# the missing third-party files must be named in the first lines, and the test prefix's settings
# must stay as they were while the run's own settings land in the run's prefix.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
stop_host
work=$(mktemp -d)
runner=""
finish() {
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    curl -s -m 5 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/quit >/dev/null 2>&1 || true
    sleep 2
    kill -- -"$runner" 2>/dev/null || true
    WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT

fingerprint() { if [ -f "$1" ]; then sha256sum <"$1"; else echo absent; fi; }
test_config="$(data_dir)/config.json"
before=$(fingerprint "$test_config")

# A release without ffmpeg.exe: the host runs without video and must say so.
cp -r "$ZC_DIST" "$work/dist"
rm -f "$work/dist/ffmpeg.exe"

env -u DISPLAY ZC_RUN_DIST="$work/dist" ZC_RUN_PREFIX="$work/prefix" ZC_RUN_ZCVIEW="$ZC_ZCVIEW" \
  ZC_SCREEN=1280x720x24 setsid "$ZC_TOP/scripts/run-host" >"$work/run.out" 2>&1 &
runner=$!

pin=""
for _ in $(seq 1 1800); do
  pin=$(sed -n 's/^PIN: \(.*\)$/\1/p' "$work/run.out")
  [ -n "$pin" ] && break
  kill -0 "$runner" 2>/dev/null || fail "run-host ended early: $(cat "$work/run.out")"
  sleep 0.1
done
[ -n "$pin" ] || fail "run-host printed no PIN in 180 s: $(cat "$work/run.out")"
echo "PIN $pin"

head -n 3 "$work/run.out" | grep -q '^Note: this release was assembled without ffmpeg.exe' \
  || fail "the missing ffmpeg.exe is not named first: $(head -n 5 "$work/run.out")"
grep -q 'WITHOUT video, VR and the gamepad' "$work/run.out" || fail "no word on what is off"
grep -q 'ZC_THIRDPARTY_DIR=' "$work/run.out" || fail "no word on how to supply the files"
grep -qF "$ZC_ZCVIEW 127.0.0.1 --pin $pin --version 0" "$work/run.out" \
  || fail "no viewer command with the PIN: $(cat "$work/run.out")"

state=""
for _ in $(seq 1 300); do
  state=$(curl -s -m 2 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/state) || state=""
  grep -q '"capture":"capturing with method [0-9]' <<<"$state" && break
  sleep 0.1
done
grep -q '"capture":"capturing with method [0-9]' <<<"$state" || fail "not capturing after 30 s: $state"
grep -q "\"pin\":\"$pin\"" <<<"$state" || fail "PIN printed is not the host's: $state"

# The preview is refreshed by the capture loop; give it a moment past the first capture.
mean=0
for _ in $(seq 1 50); do
  curl -s -m 5 -H 'Host: 127.0.0.1:7430' -o "$work/preview.jpg" http://127.0.0.1:7430/preview.jpg || true
  mean=$(convert "$work/preview.jpg" -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null) || mean=0
  awk -v m="$mean" 'BEGIN{exit !(m > 0.08)}' && break
  sleep 0.2
done
echo "preview mean brightness $mean"
awk -v m="$mean" 'BEGIN{exit !(m > 0.08)}' || fail "the preview is black (mean $mean)"

"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 2 --seconds 30 --out "$work/v0" >"$work/v0.out" 2>&1 \
  || fail "zcview: $(cat "$work/v0.out")"
pic="$work/v0/frame-000002.jpg"
[ -f "$pic" ] || fail "zcview saved no second picture: $(cat "$work/v0.out")"
[ "$(identify -format %wx%h "$pic")" = 1280x720 ] || fail "picture size $(identify -format %wx%h "$pic")"
mean=$(convert "$pic" -colorspace Gray -format '%[fx:mean]' info:)
awk -v m="$mean" 'BEGIN{exit !(m > 0.08)}' || fail "the viewer's picture is black (mean $mean)"

# A change made through the page is the run's own.
curl -s -m 5 -H 'Host: 127.0.0.1:7430' -H 'Content-Type: application/json' \
  -d '{"quality":42}' http://127.0.0.1:7430/api/settings >/dev/null || fail "settings request"
curl -s -m 5 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/quit >/dev/null || true
wait_pid "$runner" 60
[ "$STATUS" = 0 ] || fail "run-host status $STATUS after quit: $(tail -n 20 "$work/run.out")"
runner=""

user=$(whoami)
run_config="$work/prefix/drive_c/users/$user/AppData/Local/Zephyrcast/config.json"
[ -f "$run_config" ] || fail "the run's prefix has no config.json"
grep -q "\"pin\": \"$pin\"" "$run_config" || fail "the run's config.json lacks its PIN: $(cat "$run_config")"
grep -q '"quality": 42' "$run_config" || fail "the run's config.json lacks its setting: $(cat "$run_config")"
[ "$(fingerprint "$test_config")" = "$before" ] || fail "the test prefix's config.json changed"
echo "PASS"
