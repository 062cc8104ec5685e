#!/usr/bin/env bash
# A still screen shrunk to the width limit: fine lines average out to their grey instead of
# aliasing. Regions of one-pixel black and white lines (columns and rows) on a 1920x1080 screen
# limited to 1600 wide; the picture a band-delta viewer composes shows each region as an even
# grey of the lines' mean. Dropping every sixth line instead (nearest neighbour) leaves two
# white lines in five: a grey of 102, and 0/255 stripes. Under Wine, whose display is 1280x720
# here, the limit is 1066 wide, the same shrink by 1.2.
. "$(dirname "$0")/lib.sh"
: "${ZC_ZCVIEW:?}"
[ -x "$ZC_ZCVIEW" ] || fail "zcview not built at $ZC_ZCVIEW"
stop_host
trap stop_host EXIT
clean_data
work=$(mktemp -d)

read -r sw sh < <(xdpyinfo | sed -n 's/.*dimensions: *\([0-9]*\)x\([0-9]*\) pixels.*/\1 \2/p')
[ -n "${sw:-}" ] || fail "no screen size from xdpyinfo"
if [ "$sw" = 1920 ]; then maxw=1600; else maxw=$((sw * 5 / 6)); fi
dw=$((maxw & ~1))
dh=$(((dw * sh / sw) & ~1))
echo "screen ${sw}x${sh}, limit $maxw: pictures ${dw}x${dh}"

# Two 360x240 regions of lines on a flat dark desktop, at places that are not multiples of six.
convert -size 360x240 xc: -fx 'i%2' "$work/cols.png" || fail "convert"
convert -size 360x240 xc: -fx 'j%2' "$work/rows.png" || fail "convert"
convert -size "${sw}x${sh}" xc:'#303030' "$work/cols.png" -geometry +101+297 -composite \
  "$work/rows.png" -geometry +601+297 -composite "$work/desk.png" || fail "convert"
display -window root "$work/desk.png" 2>/dev/null || true  # exits 1 even when it worked
xdotool mousemove "$((sw - 1))" "$((sh - 1))" 2>/dev/null || true

"${HOST[@]}" --background >/dev/null 2>&1 &
wait_host_up
pin=$(host_pin)
# The default settings but for the width limit.
"$ZC_ZCVIEW" 127.0.0.1 --pin "$pin" --version 2 --send "S:0,70,$maxw,60,0" --seconds 4 --png -v \
  --out "$work/v2" >"$work/v2.out" 2>&1 || fail "zcview --version 2: $(cat "$work/v2.out")"
last="$work/v2/$(ls "$work/v2" | tail -n 1)"
[ -f "$last" ] || fail "no composed picture: $(cat "$work/v2.out")"
size=$(identify -format %wx%h "$last")
[ "$size" = "${dw}x${dh}" ] || fail "composed picture is $size, not ${dw}x${dh}: $(cat "$work/v2.out")"

# Each region's inside (a margin of 12 screen pixels off its edges), in picture pixels: its
# mean grey, and how far the means of its 5x5 blocks (one period of the shrunk lines) stray.
check() {
  local name=$1 x=$2 y=$3
  local px=$(((x + 12) * dw / sw)) py=$(((y + 12) * dh / sh))
  local pw=$(((336 * dw / sw) / 5 * 5)) ph=$(((216 * dh / sh) / 5 * 5))
  convert "$last" -crop "${pw}x${ph}+${px}+${py}" +repage -colorspace gray "$work/$name.png" || fail "crop"
  local mean spread
  mean=$(convert "$work/$name.png" -format '%[fx:mean*255]' info:)
  spread=$(convert "$work/$name.png" -scale 20% -format '%[fx:standard_deviation*255]' info:)
  echo "$name: mean $mean, spread of 5x5 block means $spread"
  awk -v m="$mean" 'BEGIN{exit !(m > 123.5 && m < 131.5)}' || fail "$name region's grey is $mean, not about 127.5"
  awk -v s="$spread" 'BEGIN{exit !(s < 4)}' || fail "$name region shows stripes (block means spread $spread)"
}
check columns 101 297
check rows 601 297

rm -rf "$work"
echo "PASS"
