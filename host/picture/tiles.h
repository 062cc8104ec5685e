// Band JPEGs cut into tiles by their restart interval, so that a band that changed in part is
// encoded again only where it changed.
//
// A band's JPEG is baseline 4:2:0 with a restart interval of one tile: `tileMcus` blocks of
// 16x16 across, so each interval covers one tile of one block row. At a restart the encoder
// starts afresh (no DC prediction carried over, the bits flushed to a whole byte), so the
// entropy-coded bytes of an interval depend only on its own pixels and the quality. A band is
// kept as those pieces; when some tile columns changed, only they are encoded (a run of
// neighbouring columns in one encode), and the band's JPEG is the header and the pieces joined
// with restart markers numbered by their place. It decodes to exactly the pixels of an encode
// of the whole band at once.
#pragma once
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "host/picture/ycc.h"

namespace zc {

// Blocks of 16 pixels per tile across a picture `width` wide: the divisor of its blocks per
// row closest to 8 (the larger of two as close), or the whole row when it has none from 4 to
// 16 (a width of 43 blocks, say), so that no restart interval spans two block rows.
int32_t tileMcus(int32_t width);

// What a band's last JPEG was made of; empty until the first encode.
struct BandPieces {
    int q = 0;
    int32_t width = 0, height = 0;
    Bytes header;                 // start of image .. start of scan, for width x height
    std::vector<Bytes> segments;  // per block row, per tile: its entropy-coded bytes
};

// `band` (rows 0 .. height - 1 of its own view, at most 65535 x 65535) encoded at quality q.
// With `changed` (one flag per tile column: whether its pixels differ from those `pieces` was
// made from) and `pieces` of the same quality and size, only the changed columns are encoded;
// otherwise the whole band is. `pieces` becomes this band's. Empty when the encoder fails
// (then `pieces` is emptied too).
Bytes encodeTiledBand(const YccView& band, int q, const std::vector<bool>* changed, BandPieces& pieces);

// Which tile columns of rows y0 .. y1 - 1 (y0 even) differ between two pictures of one size
// (any plane, exact bytes).
std::vector<bool> changedTiles(const YccPicture& a, const YccPicture& b, int32_t y0, int32_t y1);

}  // namespace zc
