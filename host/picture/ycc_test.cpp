#include "host/picture/ycc.h"
#include "host/picture/test_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace zc {
namespace {

const char* const kKernelNames[] = {"plain", "sse2", "avx2"};

// Leaves the best row code chosen again, as the host runs.
struct BestKernel {
    ~BestKernel() {
        for (const char* best : {"avx2", "sse2", "plain"})
            if (useRowKernel(best)) break;
    }
};

// The plain way to shrink: each destination pixel the exact mean of the source area it covers
// (in doubles, rounded to a level), then the colour equations on those pixels.
YccPicture areaReference(const RgbaPicture& pic, int32_t dw, int32_t dh) {
    const int32_t sw = pic.width, sh = pic.height;
    std::vector<double> rgb(size_t(dw) * dh * 3);
    for (int32_t y = 0; y < dh; y++)
        for (int32_t x = 0; x < dw; x++) {
            // Source pixel r spans [r, r + 1); destination pixel x spans [x sw / dw, (x + 1) sw / dw).
            const double x0 = double(x) * sw / dw, x1 = double(x + 1) * sw / dw;
            const double y0 = double(y) * sh / dh, y1 = double(y + 1) * sh / dh;
            double sum[3] = {0, 0, 0};
            for (int32_t sy = int32_t(y0); sy < sh && sy < y1; sy++) {
                const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                for (int32_t sx = int32_t(x0); sx < sw && sx < x1; sx++) {
                    const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                    const uint8_t* p = &pic.px[(size_t(sy) * sw + size_t(sx)) * 4];
                    for (int c = 0; c < 3; c++) sum[c] += w * p[c];
                }
            }
            for (int c = 0; c < 3; c++)
                rgb[(size_t(y) * dw + size_t(x)) * 3 + size_t(c)] = std::floor(sum[c] / ((x1 - x0) * (y1 - y0)) + 0.5);
        }
    RgbaPicture mean{dw, dh, Bytes(size_t(dw) * dh * 4, 255)};
    for (size_t i = 0; i < size_t(dw) * dh; i++)
        for (int c = 0; c < 3; c++) mean.px[i * 4 + size_t(c)] = uint8_t(rgb[i * 3 + size_t(c)]);
    YccPicture out;
    out.width = dw;
    out.height = dh;
    out.y.resize(size_t(dw) * dh);
    out.cb.resize(size_t(dw / 2) * (dh / 2));
    out.cr.resize(out.cb.size());
    convRowsReference(mean, out, 0, dh);
    return out;
}

// The largest difference between two planes of the same size.
int maxDiff(const Bytes& a, const Bytes& b) {
    int most = 0;
    for (size_t i = 0; i < a.size(); i++) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

TEST(Ycc, SolidColours) {
    struct Case {
        uint8_t r, g, b, y, cb, cr;
    } cases[] = {
        {255, 255, 255, 255, 128, 128},
        {0, 0, 0, 0, 128, 128},
        {255, 0, 0, 76, 85, 255},
    };
    for (const auto& c : cases) {
        YccPicture y = toYCbCr(solidPicture(18, 6, c.r, c.g, c.b), 0);
        ASSERT_EQ(y.width, 18);
        for (uint8_t v : y.y) ASSERT_EQ(v, c.y);
        for (uint8_t v : y.cb) ASSERT_EQ(v, c.cb);
        for (uint8_t v : y.cr) ASSERT_EQ(v, c.cr);
    }
}

TEST(Ycc, OutputSizes) {
    struct Case {
        int32_t w, h;
        int64_t maxw;
        int32_t ow, oh;
    } cases[] = {
        {1921, 1081, 0, 1920, 1080},     {3840, 2160, 1600, 1600, 900}, {3840, 2160, 1601, 1600, 900},
        {3840, 2160, 4000, 3840, 2160}, {1, 100, 0, 0, 100},           {640, 480, 1, 0, 0},
        {1920, 1080, -5, 1920, 1080},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputSize(c.w, c.h, c.maxw), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h << " " << c.maxw;
    }
    // A picture of width 1 converts to an empty picture.
    YccPicture one = toYCbCr(solidPicture(1, 4, 9, 9, 9), 0);
    EXPECT_EQ(one.width, 0);
    EXPECT_TRUE(one.y.empty());
    // The odd last column and row are dropped, the rest kept in place.
    RgbaPicture odd = noisePicture(1921, 1081, 5);
    YccPicture o = toYCbCr(odd, 0);
    ASSERT_EQ(o.width, 1920);
    ASSERT_EQ(o.height, 1080);
    const uint8_t* last = &odd.px[(size_t(1079) * 1921 + 1919) * 4];
    EXPECT_EQ(o.y.back(), uint8_t((19595 * last[0] + 38470 * last[1] + 7471 * last[2] + 32768) >> 16));
}

// Each destination pixel's shares of the source pixels under it, in 1/65536.
TEST(Ycc, AreaTaps) {
    struct Case {
        int32_t src, dst, taps;
        std::vector<int32_t> first;
        std::vector<uint16_t> weight;
    } cases[] = {
        // 2.5 source pixels each: 0.4 + 0.4 + 0.2 and 0.2 + 0.4 + 0.4, the rounding's one
        // unit going to the first largest share.
        {5, 2, 3, {0, 2}, {26215, 26214, 13107, 13107, 26215, 26214}},
        {4, 2, 2, {0, 2}, {32768, 32768, 32768, 32768}},
        // 1.2 each: whole pixels weigh 5/6, the slivers 1/6 (and the rounding's unit).
        {6, 5, 2, {0, 1, 2, 3, 4}, {54613, 10923, 43691, 21845, 32768, 32768, 21845, 43691, 10923, 54613}},
        // 1.25 each.
        {5, 4, 2, {0, 1, 2, 3}, {52429, 13107, 39322, 26214, 26214, 39322, 13107, 52429}},
        {3, 1, 3, {0}, {21846, 21845, 21845}},
    };
    for (const auto& c : cases) {
        AreaTaps t = areaTaps(c.src, c.dst);
        EXPECT_EQ(t.taps, c.taps) << c.src << " to " << c.dst;
        EXPECT_EQ(t.first, c.first) << c.src << " to " << c.dst;
        EXPECT_EQ(t.weight, c.weight) << c.src << " to " << c.dst;
    }
    // Every pixel's shares add up to one whole, at the sizes the host meets.
    for (auto [src, dst] : {std::pair{1920, 1600}, {1080, 900}, {3840, 1600}, {2561, 1600}, {1081, 1078}, {1921, 1920}}) {
        AreaTaps t = areaTaps(src, dst);
        ASSERT_EQ(t.first.size(), size_t(dst));
        for (int32_t i = 0; i < dst; i++) {
            uint32_t sum = 0;
            for (int32_t j = 0; j < t.taps; j++) sum += t.weight[size_t(i) * t.taps + j];
            ASSERT_EQ(sum, 65536u) << src << " to " << dst << " pixel " << i;
        }
        // The last pixel reaches the source's last column and no further.
        int32_t last = 0;
        for (int32_t j = 0; j < t.taps; j++)
            if (t.weight[size_t(dst - 1) * t.taps + j]) last = t.first.back() + j;
        EXPECT_EQ(last, src - 1) << src << " to " << dst;
    }
    EXPECT_EQ(areaTaps(1920, 1600).taps, 2);
    EXPECT_EQ(areaTaps(3840, 1600).taps, 4);
}

TEST(Ycc, RowSplit) {
    using R = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(rowSplit(1080, 8), (R{{0, 272}, {272, 544}, {544, 816}, {816, 1080}}));
    EXPECT_EQ(rowSplit(1080, 1), (R{{0, 1080}}));
    EXPECT_EQ(rowSplit(2, 4), (R{{0, 2}}));
    EXPECT_EQ(rowSplit(900, 2), (R{{0, 452}, {452, 900}}));
}

// Every row code this processor has against the plain per-pixel form, unscaled: odd sizes and
// widths that leave a remainder after the vector loops.
TEST(Ycc, UnscaledMatchesReference) {
    BestKernel restore;
    struct Case {
        int32_t w, h;
        int64_t maxw;
    } cases[] = {{1920, 1080, 0}, {1921, 1081, 0}, {38, 10, 0}, {7, 3, 0}, {1921, 1081, 1920}, {46, 6, 4000}};
    uint32_t seed = 1;
    for (const char* kernel : kKernelNames) {
        if (!useRowKernel(kernel)) continue;
        for (const auto& c : cases) {
            RgbaPicture pic = noisePicture(c.w, c.h, seed++);
            YccPicture fast = toYCbCr(pic, c.maxw, 3);
            YccPicture ref = fast;
            std::fill(ref.y.begin(), ref.y.end(), 0);
            std::fill(ref.cb.begin(), ref.cb.end(), 0);
            std::fill(ref.cr.begin(), ref.cr.end(), 0);
            convRowsReference(pic, ref, 0, ref.height);
            EXPECT_TRUE(fast.y == ref.y) << kernel << " " << c.w << "x" << c.h;
            EXPECT_TRUE(fast.cb == ref.cb) << kernel << " " << c.w << "x" << c.h;
            EXPECT_TRUE(fast.cr == ref.cr) << kernel << " " << c.w << "x" << c.h;
        }
    }
}

// Shrunk pictures: every row code gives the same bytes, within one level of the exact area
// mean. Sizes by less and by more than half, exactly half, odd sources, widths that leave a
// remainder after the vector loops and one whose limit only takes off the odd column.
TEST(Ycc, ShrunkMatchesAreaMean) {
    BestKernel restore;
    struct Case {
        int32_t w, h;
        int64_t maxw;
    } cases[] = {{1920, 1080, 1600}, {1921, 1081, 1600}, {3840, 200, 1600}, {1000, 70, 333}, {300, 40, 100},
                 {1024, 8, 512},     {2000, 6, 1030},    {37, 23, 10},      {1921, 40, 1920}, {9, 9, 2}};
    uint32_t seed = 100;
    for (const auto& c : cases) {
        RgbaPicture pic = noisePicture(c.w, c.h, seed++);
        YccPicture first;
        const char* firstName = nullptr;
        for (const char* kernel : kKernelNames) {
            if (!useRowKernel(kernel)) continue;
            YccPicture got = toYCbCr(pic, c.maxw, 3);
            if (!firstName) {
                first = got;
                firstName = kernel;
                continue;
            }
            EXPECT_TRUE(got.y == first.y && got.cb == first.cb && got.cr == first.cr)
                << kernel << " against " << firstName << " " << c.w << "x" << c.h << " to " << c.maxw;
        }
        const auto [dw, dh] = outputSize(c.w, c.h, c.maxw);
        ASSERT_EQ(first.width, dw);
        ASSERT_EQ(first.height, dh);
        YccPicture ref = areaReference(pic, dw, dh);
        EXPECT_LE(maxDiff(first.y, ref.y), 1) << c.w << "x" << c.h << " to " << c.maxw;
        EXPECT_LE(maxDiff(first.cb, ref.cb), 1) << c.w << "x" << c.h << " to " << c.maxw;
        EXPECT_LE(maxDiff(first.cr, ref.cr), 1) << c.w << "x" << c.h << " to " << c.maxw;
    }
}

// One-pixel black and white lines: columns, or rows.
RgbaPicture grating(int32_t w, int32_t h, bool columns) {
    RgbaPicture p{w, h, Bytes(size_t(w) * h * 4, 255)};
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            const uint8_t v = ((columns ? x : y) % 2) ? 255 : 0;
            std::memset(&p.px[(size_t(y) * w + size_t(x)) * 4], v, 3);
        }
    return p;
}

// Whether the mean of every whole n x n block of a plane lies within lo .. hi.
bool blocksWithin(const Bytes& plane, int32_t w, int32_t h, int32_t n, double lo, double hi) {
    for (int32_t by = 0; by + n <= h; by += n)
        for (int32_t bx = 0; bx + n <= w; bx += n) {
            double sum = 0;
            for (int32_t y = by; y < by + n; y++)
                for (int32_t x = bx; x < bx + n; x++) sum += plane[size_t(y) * w + size_t(x)];
            const double mean = sum / (n * n);
            if (mean < lo || mean > hi) return false;
        }
    return true;
}

// A box over 1.2 source pixels still passes a one-pixel grating on as a fine pattern (levels 42
// to 212, five pixels to a period), but every period averages to the grating's grey, 127.5:
// no beat, no shift of brightness. Nearest neighbour keeps two lines in five and drops the
// sixth: 0 and 255 with a mean of 102 in every period.
TEST(Ycc, ScalerTable) {
    BestKernel restore;
    struct Case {
        const char* what;
        RgbaPicture pic;
        int64_t maxw;
        int32_t ow, oh;
        int32_t block;  // luma means of blocks this size ...
        double lo, hi;  // ... within these; chroma stays 128 on greys
    } cases[] = {
        {"flat grey 1920 to 1600", solidPicture(1920, 1080, 77, 77, 77), 1600, 1600, 900, 1, 77, 77},
        {"flat white, odd size", solidPicture(1921, 1081, 255, 255, 255), 1000, 1000, 562, 1, 255, 255},
        {"flat black 2:1", solidPicture(3840, 200, 0, 0, 0), 1920, 1920, 100, 1, 0, 0},
        {"column grating 1920 to 1600", grating(1920, 1080, true), 1600, 1600, 900, 5, 125.5, 129.5},
        {"row grating 1920 to 1600", grating(1920, 1080, false), 1600, 1600, 900, 5, 125.5, 129.5},
        {"column grating, odd size", grating(1921, 1081, true), 1601, 1600, 900, 5, 125.5, 129.5},
        {"row grating, odd size", grating(1921, 1081, false), 1601, 1600, 900, 5, 125.5, 129.5},
        // Exactly half: each pixel the mean of one black and one white line.
        {"column grating 2:1", grating(3840, 40, true), 1920, 1920, 20, 1, 127, 128},
        {"row grating 2:1", grating(3840, 40, false), 1920, 1920, 20, 1, 127, 128},
    };
    for (const char* kernel : kKernelNames) {
        if (!useRowKernel(kernel)) continue;
        for (const auto& c : cases) {
            YccPicture got = toYCbCr(c.pic, c.maxw, 2);
            ASSERT_EQ(got.width, c.ow) << c.what;
            ASSERT_EQ(got.height, c.oh) << c.what;
            EXPECT_TRUE(blocksWithin(got.y, got.width, got.height, c.block, c.lo, c.hi)) << kernel << " " << c.what;
            for (const Bytes* plane : {&got.cb, &got.cr})
                for (uint8_t v : *plane) ASSERT_EQ(v, 128) << kernel << " " << c.what;
        }
    }
    // Nearest neighbour's grating, for contrast: the same check turns it down.
    Bytes nearest(size_t(1600) * 900);
    for (int32_t y = 0; y < 900; y++)
        for (int32_t x = 0; x < 1600; x++) nearest[size_t(y) * 1600 + size_t(x)] = (1920 * x / 1600) % 2 ? 255 : 0;
    EXPECT_FALSE(blocksWithin(nearest, 1600, 900, 5, 125.5, 129.5));
    // Unscaled, the lines stay as they are.
    YccPicture sharp = toYCbCr(grating(64, 8, true), 0, 1);
    for (int32_t x = 0; x < 64; x++) ASSERT_EQ(sharp.y[size_t(x)], x % 2 ? 255 : 0);
}

// A shrunk band reads source rows past its edges but writes only its own rows; bands converted
// apart, at once, come out as the whole picture converted in one go.
TEST(Ycc, BandsOfAShrunkPicture) {
    RgbaPicture pic = noisePicture(1920, 1080, 77);
    const YccPicture whole = toYCbCr(pic, 1600, 1);
    YccPicture out;
    const RowConverter conv(pic, 1600, out);
    ASSERT_EQ(out.height, 900);
    std::fill(out.y.begin(), out.y.end(), 7);
    std::fill(out.cb.begin(), out.cb.end(), 7);
    std::fill(out.cr.begin(), out.cr.end(), 7);
    conv.rows(64, 128);
    for (int32_t y = 0; y < out.height; y++) {
        const bool mine = y >= 64 && y < 128;
        const uint8_t* got = &out.y[size_t(y) * out.width];
        const uint8_t* want = &whole.y[size_t(y) * whole.width];
        for (int32_t x = 0; x < out.width; x++)
            ASSERT_EQ(got[x], mine ? want[x] : 7) << "row " << y << " column " << x;
    }
    std::vector<std::thread> bands;
    for (int32_t y = 0; y < out.height; y += 64) bands.emplace_back([&conv, y] { conv.rows(y, y + 64); });
    for (auto& t : bands) t.join();
    EXPECT_TRUE(out.y == whole.y);
    EXPECT_TRUE(out.cb == whole.cb);
    EXPECT_TRUE(out.cr == whole.cr);
}

}  // namespace
}  // namespace zc
