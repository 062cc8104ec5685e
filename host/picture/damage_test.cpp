#include "host/picture/damage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

namespace zc {
namespace {

TEST(Damage, RectanglesMergeClipAndCollapse) {
    Damage d = Damage::nothing();
    EXPECT_TRUE(d.none());
    d.add({5, 5, 5, 9});  // empty
    EXPECT_TRUE(d.none());
    d.add({0, 0, 10, 10});
    d.add({2, 2, 4, 4});  // inside the first
    EXPECT_EQ(d.rects().size(), 1u);
    d.add({-5, 90, 30, 120});
    d.clip(100, 100);
    ASSERT_EQ(d.rects().size(), 2u);
    EXPECT_EQ(d.rects()[1], (PixelRect{0, 90, 30, 100}));
    EXPECT_EQ(d.bounds(100, 100), (PixelRect{0, 0, 30, 100}));

    Damage many = Damage::nothing();
    for (int i = 0; i <= int(Damage::kMaxRects); i++) many.add({i * 3, i, i * 3 + 1, i + 1});
    ASSERT_EQ(many.rects().size(), 1u);
    EXPECT_EQ(many.rects()[0], (PixelRect{0, 0, 3 * int(Damage::kMaxRects) + 1, int(Damage::kMaxRects) + 1}));

    d.merge(Damage::everything());
    EXPECT_TRUE(d.all());
    d.add({1, 1, 2, 2});
    EXPECT_TRUE(d.rects().empty());
    EXPECT_EQ(d.bounds(7, 8), (PixelRect{0, 0, 7, 8}));
}

TEST(Damage, BandsOfScaledAndUnscaledPictures) {
    auto bands = [](std::vector<PixelRect> rs, int32_t srcH, int32_t dstH) {
        Damage d = Damage::nothing();
        for (auto r : rs) d.add(r);
        std::vector<bool> b = damagedBands(d, srcH, dstH, 64);
        std::string s;
        for (bool x : b) s += x ? '#' : '.';
        return s;
    };
    struct Case {
        std::vector<PixelRect> rects;
        int32_t srcH, dstH;
        const char* want;
    } cases[] = {
        {{{0, 0, 10, 1}}, 256, 256, "#..."},
        {{{0, 63, 10, 65}}, 256, 256, "##.."},          // across a band edge
        {{{0, 64, 10, 128}}, 256, 256, ".#.."},         // exactly one band
        {{{0, 0, 5, 5}, {0, 250, 5, 256}}, 256, 256, "#..#"},  // two far apart
        {{{0, 300, 5, 400}}, 256, 256, "...."},         // below the picture
        {{{0, 255, 5, 256}}, 256, 200, "...#"},        // last source row, last (short) band
        {{{0, 76, 5, 77}}, 1080, 900, "##............."},  // feeds destination rows 63 and 64
        {{{0, 0, 1, 1}}, 0, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bands(c.rects, c.srcH, c.dstH), c.want) << c.srcH << "->" << c.dstH;
    EXPECT_EQ(damagedBands(Damage::everything(), 100, 130, 64), (std::vector<bool>{true, true, true}));
}

RgbaPicture solid(int32_t w, int32_t h, uint8_t v) {
    return RgbaPicture{w, h, Bytes(size_t(w) * h * 4, v)};
}

// Writes value `v` over `r` of a w-wide model screen and of the draft, as a backend would.
void paint(RgbaPicture& screen, const PixelRect& r, uint8_t v) {
    for (int32_t y = r.y0; y < r.y1; y++)
        for (int32_t x = r.x0; x < r.x1; x++)
            for (int k = 0; k < 4; k++) screen.px[(size_t(y) * screen.width + x) * 4 + k] = k == 3 ? 255 : v;
}

TEST(ScreenPictures, DraftsFollowTheScreenThroughReusedPictures) {
    // A model screen changes in random rectangles; each grab fills only the draft's `fill` from
    // it, while older pictures are held for a while and released in another order, so drafts
    // come from pictures of every age. Every picture handed out must equal the screen.
    std::mt19937 rng(7);
    const int32_t w = 40, h = 30;
    RgbaPicture screen = solid(w, h, 0);
    ScreenPictures pics(3);
    std::vector<RgbaPtr> held;
    for (int step = 0; step < 300; step++) {
        Damage fresh = Damage::nothing();
        const int n = int(rng() % 3);
        for (int i = 0; i < n; i++) {
            int32_t x = int32_t(rng() % w), y = int32_t(rng() % h);
            PixelRect r{x, y, x + 1 + int32_t(rng() % 8), y + 1 + int32_t(rng() % 8)};
            paint(screen, {r.x0, r.y0, std::min(r.x1, w), std::min(r.y1, h)}, uint8_t(rng()));
            fresh.add(r);
        }
        if (step == 150) fresh = Damage::everything();
        auto draft = pics.begin(w, h, fresh);
        ASSERT_EQ(draft.pic.use_count(), 1);
        const std::vector<PixelRect> all{{0, 0, w, h}};
        for (const PixelRect& r : draft.fill.all() ? all : draft.fill.rects())
            for (int32_t y = r.y0; y < r.y1; y++)
                std::memcpy(&draft.pic->px[(size_t(y) * w + r.x0) * 4], &screen.px[(size_t(y) * w + r.x0) * 4],
                            size_t(r.x1 - r.x0) * 4);
        RgbaPtr out = pics.commit(std::move(draft), fresh);
        ASSERT_EQ(out->px, screen.px) << "step " << step;
        held.push_back(out);
        if (held.size() > 1 + rng() % 5) held.erase(held.begin() + std::ptrdiff_t(rng() % held.size()));
    }
    // A new size starts over: the whole draft is to be filled.
    auto bigger = pics.begin(w + 2, h, Damage::nothing());
    EXPECT_TRUE(bigger.fill.all());
}

TEST(ScreenPictures, PicturesReleasedOnOtherThreadsComeBack) {
    ScreenPictures pics(2);
    RgbaPtr last;
    for (int i = 0; i < 50; i++) {
        auto d = pics.begin(8, 8, Damage::nothing());
        if (d.fill.all()) std::fill(d.pic->px.begin(), d.pic->px.end(), uint8_t(9));
        RgbaPtr p = pics.commit(std::move(d), Damage::nothing());
        std::thread([q = std::move(last)] { (void)q; }).join();
        last = p;
        ASSERT_EQ(p->px, Bytes(8 * 8 * 4, 9));
    }
}

TEST(Damage, PutBgrxSwapsIntoTheRectangle) {
    RgbaPicture dst = solid(4, 3, 0);
    const uint8_t src[] = {1, 2, 3, 0, 4, 5, 6, 0, /*row 2*/ 7, 8, 9, 0, 10, 11, 12, 0};
    putBgrx(dst, {1, 1, 3, 3}, src, 8);
    EXPECT_EQ(dst.px[(1 * 4 + 1) * 4 + 0], 3);
    EXPECT_EQ(dst.px[(1 * 4 + 2) * 4 + 2], 4);
    EXPECT_EQ(dst.px[(2 * 4 + 2) * 4 + 0], 12);
    EXPECT_EQ(dst.px[(2 * 4 + 2) * 4 + 3], 255);
    EXPECT_EQ(dst.px[(0 * 4 + 1) * 4 + 3], 0);  // outside untouched
}

// The record answers for any two captures in either order, and for nothing it no longer
// holds or never held: a job dropped by the one-slot queue leaves a capture that no worker
// ever encoded, but its damage still counts between its neighbours.
TEST(DamageLog, WhatChangedBetweenTwoCaptures) {
    const auto rows = [](int32_t y0, int32_t y1) {
        Damage d = Damage::nothing();
        d.add({0, y0, 100, y1});
        return d;
    };
    DamageLog log(4);
    log.add(1, Damage::everything());
    log.add(2, rows(0, 10));
    log.add(3, Damage::nothing());
    log.add(4, rows(50, 60));
    log.add(5, rows(90, 95));  // the record now holds 2 .. 5
    struct Case {
        uint64_t a, b;
        bool all;
        std::vector<PixelRect> rects;
    } cases[] = {
        {3, 3, false, {}},
        {2, 3, false, {}},
        {1, 2, false, {{0, 0, 100, 10}}},
        {2, 1, false, {{0, 0, 100, 10}}},
        {2, 5, false, {{0, 50, 100, 60}, {0, 90, 100, 95}}},
        {5, 3, false, {{0, 50, 100, 60}, {0, 90, 100, 95}}},
        {0, 2, true, {}},  // capture 1's own damage has left the record
        {4, 6, true, {}},  // not recorded yet
    };
    for (const Case& c : cases) {
        const Damage d = log.between(c.a, c.b);
        EXPECT_EQ(d.all(), c.all) << c.a << ".." << c.b;
        if (!c.all) {
            EXPECT_EQ(d.rects(), c.rects) << c.a << ".." << c.b;
        }
    }
    // A capture that skips a number starts the record over.
    log.add(7, rows(1, 2));
    EXPECT_TRUE(log.between(5, 7).all());
    EXPECT_EQ(log.between(6, 7).rects(), (std::vector<PixelRect>{{0, 1, 100, 2}}));
}

}  // namespace
}  // namespace zc
