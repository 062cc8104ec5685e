#include "host/picture/grab.h"
#include "host/picture/test_pictures.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <utility>

namespace zc {
namespace {

// Scripted attempts: each call takes the next outcome and records which method was asked.
struct Script {
    explicit Script(BlackPictures black = BlackPictures::refusedUntilProven, MethodLabel label = {})
        : black(black), label(std::move(label)) {}
    BlackPictures black;
    MethodLabel label;
    std::deque<RawGrab> outcomes;
    std::vector<int> methods;
    std::vector<std::string> log;
    MethodGrabber grabber{[this](const Rect&, int m, Bytes) {
                              methods.push_back(m);
                              RawGrab r = outcomes.front();
                              outcomes.pop_front();
                              return r;
                          },
                          [this](std::string_view s) { log.emplace_back(s); }, 4, black, label};
};

// A grabber's picture: bytes blue, green, red and an unused zero.
RawGrab pic(uint8_t b, uint8_t g, uint8_t r, int32_t w = 4, int32_t h = 2) {
    return RawGrab{solidPixels(w, h, b, g, r, 0), w, h, {}};
}
RawGrab err(const char* e) { return RawGrab{{}, 0, 0, e}; }

TEST(Grab, FirstNonBlackMethodIsRemembered) {
    setMonitorsForTest({});
    Script s;
    s.outcomes = {err("GetDC failed"), pic(0, 0, 0), pic(3, 2, 1), pic(0, 0, 0)};
    EXPECT_EQ(s.grabber.methodName(), "");
    Grab g = s.grabber.grab(0);
    ASSERT_TRUE(g.pic);
    EXPECT_EQ(s.methods, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.grabber.method(), 2);
    EXPECT_EQ(captureStatusText(), "capturing with GDI, method 2");
    EXPECT_EQ(s.log, (std::vector<std::string>{"capturing with GDI, method 2"}));
    EXPECT_EQ(s.grabber.methodName(), "GDI");
    EXPECT_EQ(captureMethodName(), "GDI");
    // RGBA with opaque alpha, stride 4 x width.
    EXPECT_EQ(g.pic->px.size(), size_t(4 * g.pic->width * g.pic->height));
    EXPECT_EQ(Bytes(g.pic->px.begin(), g.pic->px.begin() + 4), (Bytes{1, 2, 3, 255}));
    // Once remembered, a black picture is a picture, and only that method is tried.
    Grab black = s.grabber.grab(0);
    ASSERT_TRUE(black.pic);
    EXPECT_EQ(s.methods.back(), 2);
    EXPECT_EQ(s.methods.size(), 4u);
    EXPECT_EQ(s.log.size(), 1u);
}

TEST(Grab, RememberedMethodFailingIsNotReplaced) {
    setMonitorsForTest({});
    Script s;
    s.outcomes = {err("x"), pic(9, 9, 9), err("BitBlt failed (error 5)")};
    ASSERT_TRUE(s.grabber.grab(0).pic);
    Grab g = s.grabber.grab(0);
    EXPECT_FALSE(g.pic);
    EXPECT_EQ(g.error, "method 1: BitBlt failed (error 5)");
    EXPECT_EQ(s.methods, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(s.grabber.failures(), 1u);
    EXPECT_EQ(captureStatusText(), "cannot capture the screen: method 1: BitBlt failed (error 5)");
    EXPECT_EQ(captureMethodName(), "") << "no method in use while it fails";
}

TEST(Grab, BlackDesktopFailsAndIsLoggedSparingly) {
    setMonitorsForTest({});
    Script s;
    for (int i = 0; i < 41 * 4; i++) s.outcomes.push_back(pic(0, 0, 0));
    for (int i = 1; i <= 41; i++) {
        Grab g = s.grabber.grab(0);
        EXPECT_FALSE(g.pic);
        EXPECT_EQ(g.error, "method 3: black picture");
    }
    EXPECT_EQ(s.grabber.failures(), 41u);
    EXPECT_EQ(s.grabber.method(), -1);
    std::string line = "cannot capture the screen: method 3: black picture";
    EXPECT_EQ(s.log, (std::vector<std::string>{line, line, line}));  // 1st, 20th, 40th
    EXPECT_EQ(captureStatusText(), line);
}

// A backend whose reads are the screen itself: black from the first method that reads at all
// is a picture, that method is kept, and failures before it still move on to the next one.
TEST(Grab, BlackIsServedWhereTheBackendSaysReadsAreTrue) {
    setMonitorsForTest({});
    Script s(BlackPictures::served, MethodLabel{"X11 polling", false});
    s.outcomes = {err("the X server offers no shared memory (MIT-SHM)"), pic(0, 0, 0), pic(0, 0, 0)};
    Grab g = s.grabber.grab(0);
    ASSERT_TRUE(g.pic) << g.error;
    EXPECT_EQ(s.methods, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.grabber.method(), 1);
    EXPECT_EQ(s.grabber.failures(), 0u);
    EXPECT_EQ(captureStatusText(), "capturing with X11 polling");
    EXPECT_EQ(s.log, (std::vector<std::string>{"capturing with X11 polling"}));
    EXPECT_EQ(captureMethodName(), "X11 polling");
    EXPECT_EQ(Bytes(g.pic->px.begin(), g.pic->px.begin() + 8), (Bytes{0, 0, 0, 255, 0, 0, 0, 255}));
    ASSERT_TRUE(s.grabber.grab(0).pic);
    EXPECT_EQ(s.methods, (std::vector<int>{0, 1, 1}));
}

TEST(Grab, BlackTestSamples) {
    // 1x1: only pixel 0 counts, and the fourth byte never does.
    EXPECT_TRUE(looksBlack(Bytes{0, 0, 0, 255}));
    EXPECT_FALSE(looksBlack(Bytes{0, 1, 0, 0}));
    // 800 pixels: step 2, so odd pixels are not looked at.
    Bytes px(800 * 4, 0);
    px[4 * 3] = 50;
    EXPECT_TRUE(looksBlack(px));
    px[4 * 798 + 2] = 50;
    EXPECT_FALSE(looksBlack(px));
}

TEST(Grab, OutOfRangeIndexesUseMonitorZero) {
    setMonitorsForTest({Rect{0, 0, 4, 2}, Rect{4, 0, 12, 6}});
    std::vector<Rect> asked;
    MethodGrabber g([&](const Rect& r, int, Bytes) {
        asked.push_back(r);
        return pic(1, 1, 1, r.R - r.L, r.B - r.T);
    }, [](std::string_view) {});
    for (int64_t i : {200, -1, 2, 1}) g.grab(i);
    EXPECT_EQ(asked, (std::vector<Rect>{{0, 0, 4, 2}, {0, 0, 4, 2}, {0, 0, 4, 2}, {4, 0, 12, 6}}));
}

TEST(Grab, ByteSwapAtEveryLength) {
    // The fast pass takes four pixels at a time; every length around and between those blocks,
    // trailing bytes of a partial pixel included, must give the plain per-pixel result.
    std::mt19937 rng(7);
    for (size_t len = 0; len <= 16 * 3 + 7; len++) {
        Bytes px(len);
        for (auto& b : px) b = uint8_t(rng());
        Bytes want = px;
        for (size_t i = 0; i + 3 < want.size(); i += 4) {
            std::swap(want[i], want[i + 2]);
            want[i + 3] = 255;
        }
        bgrxToRgba(px);
        EXPECT_EQ(px, want) << len << " bytes";
    }
}

TEST(Grab, PictureMemoryIsReusedOnlyOnceReleased) {
    setMonitorsForTest({Rect{0, 0, 64, 32}});
    std::vector<const uint8_t*> given;  // the storage each attempt was handed (null: none)
    uint8_t shade = 0;
    auto grabber = std::make_unique<MethodGrabber>(
        [&](const Rect& r, int, Bytes buffer) {
            given.push_back(buffer.capacity() ? buffer.data() : nullptr);
            ++shade;
            const Bytes fill = solidPixels(r.R - r.L, r.B - r.T, shade, shade, shade, 0);
            buffer.assign(fill.begin(), fill.end());
            return RawGrab{std::move(buffer), r.R - r.L, r.B - r.T, {}};
        },
        [](std::string_view) {});
    RgbaPtr first = grabber->grab(0).pic, second = grabber->grab(0).pic;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->px.data(), second->px.data());
    EXPECT_EQ(first->px[0], 1);  // not overwritten by the grab made while it was held
    EXPECT_EQ(second->px[0], 2);
    const uint8_t* freed = second->px.data();
    second.reset();
    RgbaPtr third = grabber->grab(0).pic;
    EXPECT_EQ(given.back(), freed);
    EXPECT_EQ(third->px.data(), freed);
    EXPECT_EQ(third->px[0], 3);
    EXPECT_EQ(first->px[0], 1);
    // Pictures outlive their grabber.
    grabber.reset();
    third.reset();
    EXPECT_EQ(first->px[1], 1);
}

TEST(Grab, PointerPlacement) {
    struct Case {
        int32_t x, y;
        bool drawn;
    } cases[] = {{-63, 10, true}, {-64, 10, false}, {10, -63, true}, {10, -64, false},
                 {99, 10, true},  {100, 10, false}, {10, 49, true},   {10, 50, false}};
    for (const auto& c : cases) EXPECT_EQ(pointerDrawn(c.x, c.y, 100, 50), c.drawn) << c.x << "," << c.y;
}

}  // namespace
}  // namespace zc
