// Captured pictures and their 4:2:0 YCbCr form. The conversion is bit-exact fixed point
// (full-range JFIF equations in 16.16, chroma from the average of each 2x2 block), so any two
// hosts produce the same bytes for the same capture. A picture shrunk to the width limit is
// area-averaged in the same pass: each destination pixel is the mean of the source area it
// covers, partly covered pixels weighed by their share, so thin strokes and fine patterns
// turn into their grey instead of vanishing, doubling or beating into stripes. The mean is
// taken in fixed point (weights in 1/65536, intermediate values in 1/256 of a level) and lands
// within one level of the exact mean; the colour equations then run on it as on any pixel.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace zc {

// Bytes red, green, blue, alpha; rows top to bottom with stride 4 x width.
struct RgbaPicture {
    int32_t width = 0, height = 0;
    Bytes px;
};
using RgbaPtr = std::shared_ptr<const RgbaPicture>;

// Width and height even; luma stride width, chroma strides width / 2. Chroma sample
// (x/2, y/2) belongs to the 2x2 luma block whose top-left pixel is (x, y).
struct YccPicture {
    int32_t width = 0, height = 0;
    Bytes y, cb, cr;
};
using YccPtr = std::shared_ptr<const YccPicture>;

// Rows of a YCbCr picture without owning them (a band of a picture, or a whole one).
struct YccView {
    const uint8_t* y = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    int32_t width = 0, height = 0;
    int32_t strideY = 0, strideC = 0;
};
YccView viewOf(const YccPicture& p);
// Rows y0 .. y0 + h - 1 (y0 even) over the full width.
YccView rowsOf(const YccPicture& p, int32_t y0, int32_t h);
YccView rowsOf(const YccView& v, int32_t y0, int32_t h);

// Output width and height for a source size and width limit (maxw <= 0: none).
std::pair<int32_t, int32_t> outputSize(int32_t srcW, int32_t srcH, int64_t maxw);

// How the destination pixels of one axis (columns or rows) cover the source: destination
// pixel i spans source [i * src / dst, (i + 1) * src / dst) and takes source pixel first[i] + j
// with weight[i * taps + j] / 65536, its share of that span. The weights of a pixel add up to
// 65536 exactly (so a flat picture stays flat); past a pixel's span they are 0, and `first[i] +
// j` may then lie past the source's end. Only for shrinking (dst < src).
struct AreaTaps {
    int32_t taps = 0;  // the most source pixels any destination pixel touches
    std::vector<int32_t> first;
    std::vector<uint16_t> weight;
};
AreaTaps areaTaps(int32_t src, int32_t dst);

// Row ranges [from, to) of the parallel row tasks for dstH rows on `processors` processors.
std::vector<std::pair<int32_t, int32_t>> rowSplit(int32_t dstH, unsigned processors);

// Converts two rows of w (even) RGBA pixels, one after another in memory, into their luma
// rows and one row of each chroma plane, with the row code useRowKernel chose.
void convertRowPair(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                    uint8_t* cr);
// The plain per-pixel form of an unscaled picture's rows fromRow .. toRow - 1 (fromRow even)
// into `ycc`, which already has its size and planes: the row code must match it byte for byte.
void convRowsReference(const RgbaPicture& pic, YccPicture& ycc, int32_t fromRow, int32_t toRow);

// Chooses the row code: "avx2", "sse2" or "plain" (the best one the processor has is chosen
// at start). Every one gives the same bytes. False when this build or processor lacks it. For
// tests and measurements.
bool useRowKernel(std::string_view name);

// Scales to at most maxw wide and converts, sharing the rows out over up to four tasks
// (one per logical processor) on the picture task pool; returns when all of them are done.
YccPicture toYCbCr(const RgbaPicture& pic, int64_t maxw);
// The same with an explicit task count (1 .. 4) and the pool order of its tasks (the
// capture's sequence number: older captures are served first).
YccPicture toYCbCr(const RgbaPicture& pic, int64_t maxw, unsigned tasks, uint64_t order = 0);
// Converts into `out`, reusing its planes when the size has not changed.
void toYCbCrInto(const RgbaPicture& pic, int64_t maxw, YccPicture& out, unsigned tasks, uint64_t order);
// Converts a capture into `out` piece by piece, for callers that work on bands of rows and
// want each band converted right before they use it. The constructor sizes `out` (reusing its
// planes when the size has not changed); rows() may be called from several threads at once
// for ranges that do not overlap.
class RowConverter {
public:
    RowConverter(const RgbaPicture& pic, int64_t maxw, YccPicture& out);
    // Writes destination rows from .. to - 1 (from even) and nothing else. A shrunk picture's
    // rows read the source rows their area covers, which may reach into a neighbouring range's.
    void rows(int32_t from, int32_t to) const;

private:
    struct Shrink;  // how a shrunk picture's pixels take their source (ycc.cpp)
    const RgbaPicture& pic_;
    YccPicture& out_;
    std::shared_ptr<const Shrink> shrink_;  // none when the picture keeps its size
};

// The number of row tasks toYCbCr uses on this machine (before the limit of four).
unsigned rowTaskCount();

}  // namespace zc
