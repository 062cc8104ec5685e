#!/usr/bin/env bash
# A still desktop of small text ends up sharp: a few seconds after the screen stops, the picture
# a band-delta viewer composes and the newest whole picture are both within 38 dB PSNR of an X
# screenshot (the quality setting alone leaves such text well below that), /api/state counts
# what the sharpening cost, and nothing more goes to the delta viewer afterwards.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
stop_host
trap stop_host EXIT
clean_data
work=$(mktemp -d)

# Lines of small dark text on white and on a grey panel under a coloured title bar, and
# hairlines: the edges JPEG at the quality setting smears. (Small text in saturated colours is
# left out: with its colour at half resolution it cannot come near the screen at any quality.)
text=""
for i in $(seq 1 44); do
  text+="$i  The quick brown fox jumps over the lazy dog; 0123456789 (){}[] <> xterm zephyrcast-host ~/src $ make -j2"$'\n'
done
convert -size 1280x720 xc:white -font DejaVu-Sans-Mono -pointsize 11 \
  -fill '#202020' -annotate +6+13 "$text" \
  -fill '#e0e0e0' -draw 'rectangle 760,0 1279,719' -fill '#3060a0' -draw 'rectangle 760,0 1279,24' \
  -fill '#404040' -annotate +770+37 "$text" \
  -stroke black -draw 'line 700,0 700,719' -draw 'line 0,700 1279,700' \
  "$work/desk.png" || fail "convert"
display -window root "$work/desk.png" 2>/dev/null || true  # exits 1 even when it worked
xdotool mousemove 1279 719 2>/dev/null || true
"${HOST[@]}" --background >/dev/null 2>&1 &
wait_host_up
import -window root "$work/shot.png" || fail "import"
pin=$(host_pin)
state() { curl -s -m 5 http://127.0.0.1:7430/api/state; }
key() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
psnr() { compare -metric PSNR "$1" "$2" null: 2>&1 | sed 's/ .*//'; }
at_least() { awk -v v="$1" -v m="$2" 'BEGIN{exit !(v != "inf" && v + 0 >= m || v == "inf")}'; }

echo "== band deltas"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --seconds 6 -v --png --out "$work/v2" >"$work/v2.out" 2>&1 &
viewer=$!
sleep 3.5
s1=$(state)
sleep 2
s2=$(state)
wait_pid $viewer 30
[ "$STATUS" = 0 ] || fail "zcview --version 2 status $STATUS: $(cat "$work/v2.out")"
grep '^delta' "$work/v2.out" >"$work/deltas" || fail "no deltas: $(cat "$work/v2.out")"
cat "$work/deltas"
# The whole screen at the quality setting, then the same bands once more at the refinement's.
[ "$(grep -c . "$work/deltas")" = 2 ] || fail "expected two deltas: $(cat "$work/deltas")"
grep -c '^delta 1280x720, 12 band(s)' "$work/deltas" | grep -qx 2 || fail "deltas: $(cat "$work/deltas")"
first=$(psnr "$work/shot.png" "$work/v2/frame-000001.png")
last=$(psnr "$work/shot.png" "$(ls "$work"/v2/frame-*.png | tail -n 1)")
echo "delta viewer PSNR: first $first dB, refined $last dB"
at_least "$last" 38 || fail "the composed picture of a still screen reached only $last dB"
[ "$(echo "$s1" | key refinedbands)" = 12 ] || fail "refined bands: $s1"
rb=$(echo "$s1" | key refinedbytes)
[ "${rb:-0}" -gt 0 ] || fail "refined bytes: $s1"
echo "refinement: 12 bands, $rb bytes"
[ "$(echo "$s1" | key mbit)" = "$(echo "$s2" | key mbit)" ] || fail "bytes went on a still screen: $s1 then $s2"

echo "== whole pictures"
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 0 --seconds 3 -v --out "$work/v0" >"$work/v0.out" 2>&1 \
  || fail "zcview --version 0: $(cat "$work/v0.out")"
pic=$(ls "$work"/v0/frame-*.jpg | tail -n 1)
[ -n "$pic" ] || fail "no picture: $(cat "$work/v0.out")"
[ "$(identify -format %wx%h "$pic")" = 1280x720 ] || fail "picture size $(identify -format %wx%h "$pic")"
p=$(psnr "$work/shot.png" "$pic")
echo "newest whole picture PSNR $p dB"
at_least "$p" 38 || fail "the newest whole picture of a still screen reached only $p dB"
s3=$(state)
[ "$(echo "$s3" | key refinedpictures)" -ge 1 ] || fail "refined pictures: $s3"

rm -rf "$work"
echo "PASS"
