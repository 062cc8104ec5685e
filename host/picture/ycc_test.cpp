#include "host/picture/ycc.h"
#include "host/picture/test_pictures.h"

#include <gtest/gtest.h>

#include <random>

namespace zc {
namespace {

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

TEST(Ycc, ColumnMapTruncates) {
    EXPECT_EQ(columnMap(5, 2), (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(columnMap(3840, 1600)[1599], uint32_t(4 * (3840 * 1599 / 1600)));
}

TEST(Ycc, RowSplit) {
    using R = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(rowSplit(1080, 8), (R{{0, 272}, {272, 544}, {544, 816}, {816, 1080}}));
    EXPECT_EQ(rowSplit(1080, 1), (R{{0, 1080}}));
    EXPECT_EQ(rowSplit(2, 4), (R{{0, 2}}));
    EXPECT_EQ(rowSplit(900, 2), (R{{0, 452}, {452, 900}}));
}

// Every row kernel this processor has against the plain per-pixel form, scaled and unscaled, odd sizes and widths that
// leave a remainder after the vector loop; scaled widths below, at and past a whole number of
// the gathered pieces; shrunk by less and by more than half.
TEST(Ycc, MatchesReferenceOnRandomPictures) {
    struct Case {
        int32_t w, h;
        int64_t maxw;
    } cases[] = {{1920, 1080, 0}, {1921, 1081, 0}, {38, 10, 0}, {3840, 2160, 1600}, {1000, 700, 333}, {7, 3, 0},
                 {300, 40, 100},   {1024, 8, 512},   {2000, 6, 1030}, {1920, 16, 1600}};
    uint32_t seed = 1;
    for (const char* kernel : {"plain", "sse2", "avx2"}) {
      if (!useRowKernel(kernel)) continue;
      for (const auto& c : cases) {
        RgbaPicture pic = noisePicture(c.w, c.h, seed++);
        YccPicture fast = toYCbCr(pic, c.maxw, 3);
        YccPicture ref;
        ref.width = fast.width;
        ref.height = fast.height;
        ref.y.assign(fast.y.size(), 0);
        ref.cb.assign(fast.cb.size(), 0);
        ref.cr.assign(fast.cr.size(), 0);
        convRowsReference(pic, ref, columnMap(c.w, ref.width), c.w, c.h, ref.width, ref.height, 0, ref.height);
        EXPECT_TRUE(fast.y == ref.y) << kernel << " " << c.w << "x" << c.h;
        EXPECT_TRUE(fast.cb == ref.cb) << kernel << " " << c.w << "x" << c.h;
        EXPECT_TRUE(fast.cr == ref.cr) << kernel << " " << c.w << "x" << c.h;
      }
    }
    for (const char* best : {"avx2", "sse2", "plain"})
        if (useRowKernel(best)) break;
}

}  // namespace
}  // namespace zc
