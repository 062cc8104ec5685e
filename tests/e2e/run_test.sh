#!/usr/bin/env bash
# `make run` as a newcomer meets it, with no X display: scripts/run-linux-host with the native
# host, or (make run-windows) scripts/run-host on a fresh Wine prefix of its own. The host must
# capture a desktop that is not black, a test viewer must get pictures, and the run's own
# settings must land in the run's folder. Under Wine, the missing third-party files must be
# named in the first lines and the test prefix's settings must stay as they were.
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
    [ "$NATIVE" = 1 ] || WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT

fingerprint() { if [ -f "$1" ]; then sha256sum <"$1"; else echo absent; fi; }
test_config="$(data_dir)/config.json"
before=$(fingerprint "$test_config")

if [ "$NATIVE" = 1 ]; then
  # Folders of the run's own, apart from the session's, which the other tests use.
  export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
  env -u DISPLAY ZC_RUN_HOST="$ZC_HOST_CMD" ZC_RUN_ZCVIEW="$ZC_ZCVIEW" \
    ZC_SCREEN=1280x720x24 setsid "$ZC_TOP/scripts/run-linux-host" >"$work/run.out" 2>&1 &
else
  # A release without ffmpeg.exe: the host runs without video and must say so.
  cp -r "$ZC_DIST" "$work/dist"
  rm -f "$work/dist/ffmpeg.exe"
  env -u DISPLAY ZC_RUN_DIST="$work/dist" ZC_RUN_PREFIX="$work/prefix" ZC_RUN_ZCVIEW="$ZC_ZCVIEW" \
    ZC_SCREEN=1280x720x24 setsid "$ZC_TOP/scripts/run-host" >"$work/run.out" 2>&1 &
fi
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
# A newcomer sees the run's own lines, not a sound library's complaints about a missing card.
! grep -q '^ALSA lib' "$work/run.out" || fail "sound library noise before the PIN: $(grep -m 3 '^ALSA lib' "$work/run.out")"

if [ "$NATIVE" = 1 ]; then
  grep -q '^Starting the Zephyrcast host on a private X display' "$work/run.out" \
    || fail "no word on the private display: $(head -n 5 "$work/run.out")"
else
  head -n 3 "$work/run.out" | grep -q '^Note: this release was assembled without ffmpeg.exe' \
    || fail "the missing ffmpeg.exe is not named first: $(head -n 5 "$work/run.out")"
  grep -q 'WITHOUT video, VR and the gamepad' "$work/run.out" || fail "no word on what is off"
  grep -q 'ZC_THIRDPARTY_DIR=' "$work/run.out" || fail "no word on how to supply the files"
fi
grep -qF "$ZC_ZCVIEW 127.0.0.1 --pin $pin --version 0" "$work/run.out" \
  || fail "no viewer command with the PIN: $(cat "$work/run.out")"

state=""
for _ in $(seq 1 300); do
  state=$(curl -s -m 2 -H 'Host: 127.0.0.1:7430' http://127.0.0.1:7430/api/state) || state=""
  grep -qE '"capture":"capturing with (GDI, method [0-9]|Desktop Duplication|X11 damage|X11 polling)"' <<<"$state" && break
  sleep 0.1
done
grep -qE '"capture":"capturing with (GDI, method [0-9]|Desktop Duplication|X11 damage|X11 polling)"' <<<"$state" || fail "not capturing after 30 s: $state"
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

if [ "$NATIVE" = 1 ]; then
  run_config="$work/config/zephyrcast/config.json"
  [ -s "$work/state/zephyrcast/host.log" ] || fail "the run's log is not in its state folder"
else
  user=$(whoami)
  run_config="$work/prefix/drive_c/users/$user/AppData/Local/Zephyrcast/config.json"
fi
[ -f "$run_config" ] || fail "the run's prefix has no config.json"
grep -q "\"pin\": \"$pin\"" "$run_config" || fail "the run's config.json lacks its PIN: $(cat "$run_config")"
grep -q '"quality": 42' "$run_config" || fail "the run's config.json lacks its setting: $(cat "$run_config")"
[ "$(fingerprint "$test_config")" = "$before" ] || fail "the test prefix's config.json changed"
echo "PASS"
