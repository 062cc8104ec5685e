#include "host/picture/tiles.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <random>

namespace zc {
namespace {

// A picture of soft noise, so every tile has detail of its own.
YccPicture noise(int32_t w, int32_t h, uint32_t seed) {
    YccPicture p;
    p.width = w;
    p.height = h;
    std::mt19937 rng(seed);
    p.y.resize(size_t(w) * size_t(h));
    p.cb.resize(size_t((w + 1) / 2) * size_t((h + 1) / 2));
    p.cr.resize(p.cb.size());
    for (auto* plane : {&p.y, &p.cb, &p.cr})
        for (auto& b : *plane) b = uint8_t(rng() % 64 + 96);
    return p;
}

// Paints columns x0 .. x1 - 1 of every row in y0 .. y1 - 1, `chroma` in the blue plane only.
void paint(YccPicture& p, int32_t x0, int32_t x1, int32_t y0, int32_t y1, bool chroma = false) {
    const int32_t cw = (p.width + 1) / 2;
    for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++) {
            if (!chroma) p.y[size_t(y) * size_t(p.width) + size_t(x)] ^= 0x5A;
            else if (y % 2 == 0 && x % 2 == 0) p.cb[size_t(y / 2) * size_t(cw) + size_t(x / 2)] ^= 0x55;
        }
}

// The same rows encoded whole by the picture path's usual encoder: the bar our JPEG must meet.
Bytes usualEncode(const YccView& v, int q) {
    tjhandle t = tjInitCompress();
    const unsigned char* planes[3] = {v.y, v.cb, v.cr};
    int strides[3] = {v.strideY, v.strideC, v.strideC};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Bytes b;
    if (tjCompressFromYUVPlanes(t, planes, v.width, strides, v.height, TJSAMP_420, &out, &size, q, 0) == 0)
        b.assign(out, out + size);
    tjFree(out);
    tjDestroy(t);
    return b;
}

// Decodes to YCbCr planes and gives the luma PSNR against `p` (rows y0 ..), -1 if it does not decode.
double lumaPsnr(const Bytes& jpeg, const YccPicture& p, int32_t y0, int32_t h) {
    tjhandle t = tjInitDecompress();
    int w = 0, jh = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &w, &jh, &sub, &cs) != 0 || w != p.width || jh != h ||
        sub != TJSAMP_420) {
        tjDestroy(t);
        return -1;
    }
    std::vector<unsigned char> yuv(tjBufSizeYUV2(w, 1, jh, TJSAMP_420));
    const int rc = tjDecompressToYUV2(t, jpeg.data(), jpeg.size(), yuv.data(), w, 1, jh, 0);
    tjDestroy(t);
    if (rc != 0) return -1;
    double se = 0;
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            const double d = double(yuv[size_t(y) * size_t(w) + size_t(x)]) - p.y[size_t(y0 + y) * size_t(w) + size_t(x)];
            se += d * d;
        }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / (double(w) * h)));
}

TEST(Tiles, WidthsAreCutIntoWholeTilesOfABlockRow) {
    EXPECT_EQ(tileMcus(1920), 8);   // 120 blocks
    EXPECT_EQ(tileMcus(1600), 10);  // 100 blocks
    EXPECT_EQ(tileMcus(960), 10);   // 60 blocks: 6 and 10 as close
    EXPECT_EQ(tileMcus(1366), 86);  // 86 blocks = 2 x 43: the whole row
    EXPECT_EQ(tileMcus(100), 7);    // 7 blocks: the whole row
}

// A band re-encoded where it changed is, byte for byte, the band encoded whole; the columns
// that did not change keep the pieces they had; and it decodes to the picture.
TEST(Tiles, ABandReencodedWhereItChangedIsTheWholeEncode) {
    struct Case {
        const char* name;
        int32_t w, h;   // the band
        int32_t x0, x1;  // painted columns (none when equal)
        bool chroma;
        int q0, q1;  // first and second quality
    } cases[] = {
        {"one tile", 1920, 64, 300, 310, false, 70, 70},
        {"two tiles far apart", 1920, 64, 0, 5, false, 70, 70},
        {"across a tile edge", 1600, 64, 150, 170, false, 70, 70},
        {"chroma only", 1920, 64, 1000, 1001, true, 70, 70},
        {"the right edge, padded", 1366, 56, 1360, 1366, false, 70, 70},
        {"a width of part blocks, short band", 1004, 8, 990, 1004, false, 70, 70},
        {"nothing", 1920, 64, 0, 0, false, 70, 70},
        {"another quality", 1920, 64, 300, 310, false, 70, 92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YccPicture a = noise(c.w, c.h, 7), b = a;
        paint(b, c.x0, c.x1, 0, c.h, c.chroma);
        if (std::string(c.name) == "two tiles far apart") paint(b, c.w - 20, c.w - 10, 0, 4);

        BandPieces pieces;
        ASSERT_FALSE(encodeTiledBand(viewOf(a), c.q0, nullptr, pieces).empty());
        const std::vector<const uint8_t*> before = [&] {
            std::vector<const uint8_t*> v;
            for (const Bytes& s : pieces.segments) v.push_back(s.data());
            return v;
        }();
        const std::vector<bool> changed = changedTiles(a, b, 0, c.h);
        const Bytes spliced = encodeTiledBand(viewOf(b), c.q1, &changed, pieces);
        BandPieces fresh;
        const Bytes whole = encodeTiledBand(viewOf(b), c.q1, nullptr, fresh);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(spliced, whole);
        // As good a picture as the usual encoder's, for about as many bytes.
        const Bytes usual = usualEncode(viewOf(b), c.q1);
        EXPECT_GT(lumaPsnr(spliced, b, 0, c.h), lumaPsnr(usual, b, 0, c.h) - 0.05);
        EXPECT_LT(spliced.size(), usual.size() * 106 / 100);

        // Which pieces were made again: exactly the changed columns', or all at a new quality.
        const int32_t columns = int32_t(changed.size());
        // (At another quality the pieces are all new: the bytes above show it.)
        int changedCount = 0;
        for (bool x : changed) changedCount += x;
        if (c.q0 == c.q1) {
            for (size_t i = 0; i < pieces.segments.size(); i++)
                EXPECT_EQ(pieces.segments[i].data() == before[i], !changed[i % size_t(columns)]) << "piece " << i;
        }
        if (c.x0 == c.x1) {
            EXPECT_EQ(changedCount, 0);
        } else {
            EXPECT_GT(changedCount, 0);
        }
    }
}

// A band of a taller picture: its rows are the view's, and the tiles compared are its own.
TEST(Tiles, BandsOfAPictureAndTheirChangedTiles) {
    YccPicture a = noise(640, 200, 3), b = a;
    paint(b, 130, 131, 70, 71);  // band 1, tile column 1 (of 5 tiles of 128)
    EXPECT_EQ(changedTiles(a, b, 0, 64), std::vector<bool>(5, false));
    EXPECT_EQ(changedTiles(a, b, 64, 128), (std::vector<bool>{false, true, false, false, false}));
    YccPicture other = noise(320, 200, 3);
    EXPECT_EQ(changedTiles(other, b, 0, 64), std::vector<bool>(5, true)) << "another size: everything";

    BandPieces pieces;
    const YccView band = rowsOf(b, 136, 64);
    const Bytes j = encodeTiledBand(band, 80, nullptr, pieces);
    EXPECT_GT(lumaPsnr(j, b, 136, 64), lumaPsnr(usualEncode(band, 80), b, 136, 64) - 0.05);
    const YccView last = rowsOf(b, 192, 8);
    BandPieces lp;
    EXPECT_GT(lumaPsnr(encodeTiledBand(last, 80, nullptr, lp), b, 192, 8),
              lumaPsnr(usualEncode(last, 80), b, 192, 8) - 0.05);
}

}  // namespace
}  // namespace zc
