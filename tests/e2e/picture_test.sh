#!/usr/bin/env bash
# The picture paths against the host (the release's under Wine, or the native Linux host): whole
# pictures (version 0) and band deltas composed by the viewer (version 2) both match an X
# screenshot of the desktop, and a change inside one band row yields a delta holding a single band.
# The native host also serves a black screen as a picture.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
stop_host
trap stop_host EXIT
clean_data
work=$(mktemp -d)

if [ "$NATIVE" = 1 ]; then
  # X answers a read with the screen itself, so a black one (a session before its first window,
  # a headless server) is what viewers must get; only GDI's blacks are suspect.
  echo "== a black screen is a picture"
  xsetroot -solid black || fail "xsetroot"
  xdotool mousemove 1279 719 2>/dev/null || true
  "${HOST[@]}" --background >/dev/null 2>&1 &
  wait_host_up
  # The first picture is the preview the host kept while nobody watched; the second is streamed.
  "$ZC_ZCVIEW" 127.0.0.1 --pin "$(host_pin)" --version 0 --frames 2 --seconds 10 --out "$work/black" >"$work/black.out" 2>&1 \
    || fail "zcview on a black screen: $(cat "$work/black.out")"
  pic="$work/black/frame-000002.jpg"
  [ -f "$pic" ] || fail "no picture of a black screen within 10 s: $(cat "$work/black.out"); $(curl -s -m 5 http://127.0.0.1:7430/api/state)"
  [ "$(identify -format %wx%h "$pic")" = 1280x720 ] || fail "black picture size $(identify -format %wx%h "$pic")"
  mean=$(convert "$pic" -format '%[fx:mean]' info:)
  echo "black picture mean $mean"
  awk -v m="$mean" 'BEGIN{exit !(m < 0.01)}' || fail "the black screen's picture is not black (mean $mean)"
  # Xvfb has the DAMAGE extension: the host follows its reports instead of polling.
  curl -s -m 5 http://127.0.0.1:7430/api/state | grep -q '"capture":"capturing with X11 damage","captureMethod":"X11 damage"' \
    || fail "capture status: $(curl -s -m 5 http://127.0.0.1:7430/api/state)"
  stop_host
fi

# A desktop with edges, flat areas and gradients, shown as the root window's background.
convert -size 1280x720 gradient:'#203050-#a0c0e0' \
  -fill '#f0f0f0' -draw 'rectangle 100,150 700,550' -fill '#c03030' -draw 'rectangle 100,150 700,180' \
  -fill '#204080' -draw 'circle 950,400 950,520' -fill '#303030' -draw 'rectangle 0,680 1279,719' \
  "$work/desk.png" || fail "convert"
display -window root "$work/desk.png" 2>/dev/null || true  # exits 1 even when it worked
# Park the pointer in a corner so it covers as little as possible.
xdotool mousemove 1279 719 2>/dev/null || true
# In the background: its window would change the screen with its own figures.
"${HOST[@]}" --background >/dev/null 2>&1 &
# The reference is taken once the host is up, tray icon included.
wait_host_up
import -window root "$work/shot.png" || fail "import"
pin=$(host_pin)

# Normalised root-mean-square difference between two pictures of the same size.
rmse() { compare -metric RMSE "$1" "$2" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'; }

echo "== whole pictures"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --frames 3 --seconds 30 --out "$work/v0" >"$work/v0.out" 2>&1 \
  || fail "zcview --version 0: $(cat "$work/v0.out")"
pic="$work/v0/frame-000003.jpg"
[ "$(identify -format %wx%h "$pic")" = 1280x720 ] || fail "picture size $(identify -format %wx%h "$pic")"
e=$(rmse "$work/shot.png" "$pic")
echo "version 0 RMSE $e"
awk -v e="$e" 'BEGIN{exit !(e < 0.03)}' || fail "picture differs from the screenshot (RMSE $e)"

echo "== band deltas"
# Which bands a change reaches is what is counted here: still bands sent once more at the
# refinement quality would add deltas of their own (their test is still_sharp_test.sh).
curl -s -m 5 -H 'Content-Type: application/json' -d '{"refinequality":20}' http://127.0.0.1:7430/api/settings >/dev/null \
  || fail "settings"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --seconds 8 -v --out "$work/v2" >"$work/v2.out" 2>&1 &
viewer=$!
sleep 4
# Change a small area inside rows 64..127 only.
convert "$work/desk.png" -fill '#00ff00' -draw 'rectangle 300,70 400,110' "$work/desk2.png"
display -window root "$work/desk2.png" 2>/dev/null || true
wait_pid $viewer 30
[ "$STATUS" = 0 ] || fail "zcview --version 2 status $STATUS: $(cat "$work/v2.out")"
grep '^delta' "$work/v2.out" >"$work/deltas" || fail "no deltas: $(cat "$work/v2.out")"
head -n 1 "$work/deltas" | grep -q '^delta 1280x720, 12 band(s)' || fail "first delta: $(head -n 1 "$work/deltas")"
tail -n +2 "$work/deltas" | grep -q '^delta 1280x720, 1 band(s)' || fail "no one-band delta after the change: $(cat "$work/deltas")"
tail -n +2 "$work/deltas" | grep -qv '1 band(s)' && fail "a later delta held more than one band: $(cat "$work/deltas")"
first=$(ls "$work/v2" | head -n 1)
e=$(rmse "$work/shot.png" "$work/v2/$first")
echo "version 2 RMSE $e"
awk -v e="$e" 'BEGIN{exit !(e < 0.03)}' || fail "composed picture differs from the screenshot (RMSE $e)"

rm -rf "$work"
echo "PASS"
