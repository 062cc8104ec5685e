#include "host/picture/stream_mirror.h"

#include <gtest/gtest.h>

#include <vector>

namespace zc {
namespace {

// A w x h stream frame in `order`, rows `pad` bytes longer than the pixels, every pixel
// (r, g, b) = f(x, y).
struct Frame {
    int32_t w, h;
    size_t stride;
    std::vector<uint8_t> px;
    Frame(int32_t w_, int32_t h_, StreamPixels order, uint8_t (*f)(int32_t, int32_t, int), size_t pad = 12)
        : w(w_), h(h_), stride(size_t(w_) * 4 + pad), px(stride * size_t(h_), 0xEE) {
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++) {
                uint8_t* p = px.data() + size_t(y) * stride + size_t(x) * 4;
                const uint8_t r = f(x, y, 0), g = f(x, y, 1), b = f(x, y, 2);
                p[0] = order == StreamPixels::bgrx ? b : r;
                p[1] = g;
                p[2] = order == StreamPixels::bgrx ? r : b;
                p[3] = 0x11;  // padding or alpha: never shows
            }
    }
};

uint8_t ramp(int32_t x, int32_t y, int c) { return uint8_t(x * 7 + y * 13 + c * 50); }
uint8_t white(int32_t, int32_t, int) { return 255; }

std::vector<uint8_t> pixel(const RgbaPicture& p, int32_t x, int32_t y) {
    const uint8_t* q = p.px.data() + (size_t(y) * size_t(p.width) + size_t(x)) * 4;
    return {q[0], q[1], q[2], q[3]};
}

void expectPixels(const RgbaPicture& p, uint8_t (*f)(int32_t, int32_t, int), const PixelRect& where) {
    for (int32_t y = where.y0; y < where.y1; y++)
        for (int32_t x = where.x0; x < where.x1; x++)
            ASSERT_EQ(pixel(p, x, y), (std::vector<uint8_t>{f(x, y, 0), f(x, y, 1), f(x, y, 2), 255})) << x << "," << y;
}

TEST(StreamMirror, NoPictureBeforeTheFirstFrame) {
    StreamMirror m;
    EXPECT_FALSE(m.changed());
    const Grab g = m.take();
    EXPECT_FALSE(g.pic);
    EXPECT_FALSE(g.error.empty());
}

TEST(StreamMirror, EitherByteOrderBecomesTheSameRgbaPicture) {
    for (StreamPixels order : {StreamPixels::bgrx, StreamPixels::rgbx}) {
        SCOPED_TRACE(order == StreamPixels::bgrx ? "BGRx" : "RGBx");
        StreamMirror m;
        Frame f(20, 9, order, ramp);
        // A stream's damage on its first frame does not limit what a first picture needs.
        Damage small = Damage::nothing();
        small.add({0, 0, 2, 2});
        m.frame(f.px.data(), f.stride, f.w, f.h, order, small);
        EXPECT_TRUE(m.changed());
        const Grab g = m.take();
        ASSERT_TRUE(g.pic);
        EXPECT_EQ(g.pic->width, 20);
        EXPECT_EQ(g.pic->height, 9);
        EXPECT_EQ(g.pic->px.size(), size_t(20 * 9 * 4));
        EXPECT_TRUE(g.damage.all());
        expectPixels(*g.pic, ramp, {0, 0, 20, 9});
        EXPECT_FALSE(m.changed());
    }
}

TEST(StreamMirror, OnlyTheDamagedPartOfALaterFrameIsTaken) {
    StreamMirror m;
    Frame a(32, 16, StreamPixels::bgrx, ramp);
    m.frame(a.px.data(), a.stride, a.w, a.h, StreamPixels::bgrx, Damage::everything());
    const RgbaPtr first = m.take().pic;
    ASSERT_TRUE(first);

    // The whole next frame is white, but the stream says only two areas changed: the rest of the
    // picture must keep the old pixels, so a wrong damage report would show.
    Frame b(32, 16, StreamPixels::bgrx, white);
    Damage one = Damage::nothing(), two = Damage::nothing();
    one.add({4, 2, 10, 5});
    two.add({20, 10, 40, 30});  // reaches past the frame: cut to it
    m.frame(b.px.data(), b.stride, b.w, b.h, StreamPixels::bgrx, one);
    m.frame(b.px.data(), b.stride, b.w, b.h, StreamPixels::bgrx, two);
    const Grab g = m.take();
    ASSERT_TRUE(g.pic);
    EXPECT_NE(g.pic, first);  // the earlier picture is never written to
    ASSERT_FALSE(g.damage.all());
    EXPECT_EQ(g.damage.rects(), (std::vector<PixelRect>{{4, 2, 10, 5}, {20, 10, 32, 16}}));
    expectPixels(*g.pic, white, {4, 2, 10, 5});
    expectPixels(*g.pic, white, {20, 10, 32, 16});
    expectPixels(*g.pic, ramp, {0, 0, 32, 2});
    expectPixels(*g.pic, ramp, {10, 2, 32, 10});
    expectPixels(*g.pic, ramp, {0, 5, 20, 16});
    expectPixels(*first, ramp, {0, 0, 32, 16});

    // Nothing new: the same picture, nothing damaged.
    const Grab again = m.take();
    EXPECT_EQ(again.pic, g.pic);
    EXPECT_TRUE(again.damage.none());
}

TEST(StreamMirror, ANewSizeIsWhollyNew) {
    StreamMirror m;
    Frame a(16, 8, StreamPixels::bgrx, white);
    m.frame(a.px.data(), a.stride, a.w, a.h, StreamPixels::bgrx, Damage::everything());
    m.take();
    Frame b(24, 10, StreamPixels::rgbx, ramp);
    Damage d = Damage::nothing();
    d.add({0, 0, 1, 1});
    m.frame(b.px.data(), b.stride, b.w, b.h, StreamPixels::rgbx, d);
    const Grab g = m.take();
    ASSERT_TRUE(g.pic);
    EXPECT_EQ(g.pic->width, 24);
    EXPECT_TRUE(g.damage.all());
    expectPixels(*g.pic, ramp, {0, 0, 24, 10});
}

TEST(StreamMirror, APointerBesideTheFramesIsDrawnAtItsHotSpotAndLeavesNoTrail) {
    StreamMirror m;
    Frame a(40, 30, StreamPixels::bgrx, ramp);
    m.frame(a.px.data(), a.stride, a.w, a.h, StreamPixels::bgrx, Damage::everything());
    // A 4 x 3 image: opaque red except its top-right pixel, which is transparent.
    PointerImage img;
    img.width = 4;
    img.height = 3;
    img.hotX = 1;
    img.hotY = 2;
    for (int i = 0; i < 12; i++) img.rgba.insert(img.rgba.end(), {255, 0, 0, uint8_t(i == 3 ? 0 : 255)});
    m.pointer(true, 10, 12, &img);
    const Grab g = m.take();
    ASSERT_TRUE(g.pic);
    const std::vector<uint8_t> red{255, 0, 0, 255};
    EXPECT_EQ(pixel(*g.pic, 9, 10), red);   // the image's corner: position minus hot spot
    EXPECT_EQ(pixel(*g.pic, 11, 12), red);  // its last row
    EXPECT_EQ(pixel(*g.pic, 8, 10), (std::vector<uint8_t>{ramp(8, 10, 0), ramp(8, 10, 1), ramp(8, 10, 2), 255}));
    EXPECT_EQ(pixel(*g.pic, 12, 10), (std::vector<uint8_t>{ramp(12, 10, 0), ramp(12, 10, 1), ramp(12, 10, 2), 255}));
    EXPECT_EQ(pixel(*g.pic, 9, 13), (std::vector<uint8_t>{ramp(9, 13, 0), ramp(9, 13, 1), ramp(9, 13, 2), 255}));

    // Moving it (with the same image) changes both places, and the old one shows the screen again.
    m.pointer(true, 30, 20, nullptr);
    EXPECT_TRUE(m.changed());
    const Grab moved = m.take();
    ASSERT_TRUE(moved.pic);
    ASSERT_FALSE(moved.damage.all());
    EXPECT_EQ(moved.damage.rects(), (std::vector<PixelRect>{{9, 10, 13, 13}, {29, 18, 33, 21}}));
    expectPixels(*moved.pic, ramp, {0, 0, 40, 18});
    EXPECT_EQ(pixel(*moved.pic, 29, 18), red);

    // A change of the screen under it: drawn again over the new pixels.
    Frame b(40, 30, StreamPixels::bgrx, white);
    Damage under = Damage::nothing();
    under.add({28, 17, 34, 22});
    m.frame(b.px.data(), b.stride, b.w, b.h, StreamPixels::bgrx, under);
    const Grab g2 = m.take();
    EXPECT_EQ(pixel(*g2.pic, 29, 18), red);
    EXPECT_EQ(pixel(*g2.pic, 28, 17), (std::vector<uint8_t>{255, 255, 255, 255}));

    // Hidden: gone from the picture.
    m.pointer(false, 30, 20, nullptr);
    const Grab hidden = m.take();
    EXPECT_EQ(pixel(*hidden.pic, 29, 18), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(StreamMirror, ClearWaitsForTheNextStreamsFirstFrame) {
    StreamMirror m;
    Frame a(8, 8, StreamPixels::bgrx, ramp);
    m.frame(a.px.data(), a.stride, a.w, a.h, StreamPixels::bgrx, Damage::everything());
    ASSERT_TRUE(m.take().pic);
    m.clear();
    EXPECT_FALSE(m.take().pic);
    Frame b(8, 8, StreamPixels::bgrx, white);
    Damage d = Damage::nothing();
    d.add({0, 0, 1, 1});
    m.frame(b.px.data(), b.stride, b.w, b.h, StreamPixels::bgrx, d);
    const Grab g = m.take();
    ASSERT_TRUE(g.pic);
    EXPECT_TRUE(g.damage.all());
    expectPixels(*g.pic, white, {0, 0, 8, 8});
}

}  // namespace
}  // namespace zc
