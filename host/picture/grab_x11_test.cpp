// The X11 grab and monitor list against a private Xvfb: a known picture drawn on the root
// window comes back pixel for pixel, the pointer is drawn with its hot spot on the pointer's
// position, two XRandR monitors give the right rectangles and pictures, a black screen is a
// picture, and a new mode is followed while grabbing.
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "host/core/state.h"
#include "host/picture/grab_x11.h"
#include "host/picture/monitors.h"
#include "host/picture/x11_display.h"
#include "host/picture/xvfb_test.h"

namespace zc {
namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kHotX = 3, kHotY = 5, kCursor = 16;

uint32_t patternAt(int x, int y) {  // 0x00RRGGBB
    return uint32_t((x * 7) & 255) << 16 | uint32_t((y * 5) & 255) << 8 | uint32_t(((x + y) * 3 + 40) & 255);
}

// Paints the pattern over the whole root window and gives it a solid red 16x16 pointer whose
// hot spot is (3, 5).
void paintScreen(Display* d) {
    Window root = DefaultRootWindow(d);
    XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, kW, kH, 32, 0);
    img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * kH));
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) XPutPixel(img, x, y, patternAt(x, y));
    GC gc = XCreateGC(d, root, 0, nullptr);
    XPutImage(d, root, gc, img, 0, 0, 0, 0, kW, kH);
    XFreeGC(d, gc);
    XDestroyImage(img);

    Pixmap bits = XCreatePixmap(d, root, kCursor, kCursor, 1);
    GC one = XCreateGC(d, bits, 0, nullptr);
    XSetForeground(d, one, 1);
    XFillRectangle(d, bits, one, 0, 0, kCursor, kCursor);
    XColor red{}, black{};
    red.red = 0xFFFF;
    Cursor c = XCreatePixmapCursor(d, bits, bits, &red, &black, kHotX, kHotY);
    XDefineCursor(d, root, c);
    XFreeGC(d, one);
    XFreePixmap(d, bits);
    XSync(d, False);
}

void pointerTo(Display* d, int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

// The first pixel of the RGBA picture that is neither the pattern (at offset ox of the screen)
// nor inside `red` (left, top, right, bottom in picture pixels); empty when there is none.
std::string firstMismatch(const RgbaPicture& p, int ox, Rect red) {
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const uint8_t* q = &p.px[(size_t(y) * p.width + x) * 4];
            const bool inRed = x >= red.L && x < red.R && y >= red.T && y < red.B;
            const uint32_t want = inRed ? 0xFF0000 : patternAt(x + ox, y);
            const uint32_t got = uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
            if (got != want || q[3] != 255)
                return "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) + " not " +
                       std::to_string(want) + " alpha " + std::to_string(q[3]);
        }
    return {};
}

class X11Grab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = std::make_unique<x11::PrivateXvfb>(kW, kH);
        ASSERT_TRUE(xvfb->ok());
        // Two monitors side by side; the server keeps its whole-screen monitor after them.
        ASSERT_TRUE(xvfb->run("xrandr --setmonitor left 960/254x1080/286+0+0 none"));
        ASSERT_TRUE(xvfb->run("xrandr --setmonitor right 960/254x1080/286+960+0 none"));
        d = x11::openDisplay();
        ASSERT_NE(d, nullptr);
        paintScreen(d);
        refreshMonitors();
    }
    static void TearDownTestSuite() {
        if (d) XCloseDisplay(d);
        d = nullptr;
        // The server stays up until the process ends: the system grabber keeps its connection
        // to the end, and a connection whose server is gone ends the process.
    }
    static std::unique_ptr<x11::PrivateXvfb> xvfb;
    static Display* d;
};
std::unique_ptr<x11::PrivateXvfb> X11Grab::xvfb;
Display* X11Grab::d = nullptr;

TEST_F(X11Grab, MonitorsComeFromRandrInItsOrder) {
    const std::vector<Rect> want{{0, 0, 960, 1080}, {960, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    EXPECT_EQ(monitors(), want);
    EXPECT_EQ(monitorRect(1), (ScreenArea{960, 0, 960, 1080}));
    EXPECT_EQ(monitorRect(7), (ScreenArea{0, 0, 960, 1080})) << "no such monitor: monitor 0";
    EXPECT_EQ(monitorRect(kWholeDesktop), (ScreenArea{0, 0, kW, kH}));
    EXPECT_EQ(grabRect(kWholeDesktop), (Rect{0, 0, 960, 1080})) << "pictures have no whole-desktop mode";
}

TEST_F(X11Grab, ChosenMonitorComesBackWithThePointerAtItsHotSpot) {
    Grabber& g = systemGrabber();
    // Pointer over the left monitor: its image's corner is the position minus the hot spot.
    pointerTo(d, 500, 300);
    Grab left = g.grab(0);
    ASSERT_TRUE(left.pic) << left.error;
    ASSERT_EQ(left.pic->width, 960);
    ASSERT_EQ(left.pic->height, 1080);
    EXPECT_EQ(firstMismatch(*left.pic, 0, Rect{497, 295, 497 + kCursor, 295 + kCursor}), "");
    EXPECT_EQ(captureStatusText(), "capturing with X11 damage") << "Xvfb has DAMAGE";
    EXPECT_EQ(g.methodName(), "X11 damage");
    EXPECT_TRUE(g.tracksDamage());

    // Monitor 1 with the pointer just inside its left edge: the image starts one column
    // left of the picture, so 15 columns show; the left monitor's picture shows its first column.
    pointerTo(d, 962, 300);
    Grab right = g.grab(1);
    ASSERT_TRUE(right.pic) << right.error;
    ASSERT_EQ(right.pic->width, 960);
    EXPECT_EQ(firstMismatch(*right.pic, 960, Rect{0, 295, kCursor - 1, 295 + kCursor}), "");
    Grab again = g.grab(0);
    ASSERT_TRUE(again.pic);
    EXPECT_EQ(firstMismatch(*again.pic, 0, Rect{959, 295, 960, 295 + kCursor}), "");

    // Index 200 and an index without a monitor grab monitor 0; a pointer elsewhere is not drawn.
    pointerTo(d, 1500, 900);
    for (int64_t index : {int64_t(kWholeDesktop), int64_t(-1), int64_t(3)}) {
        Grab g0 = g.grab(index);
        ASSERT_TRUE(g0.pic) << g0.error;
        EXPECT_EQ(g0.pic->width, 960) << index;
        EXPECT_EQ(firstMismatch(*g0.pic, 0, Rect{}), "") << index;
    }
}

TEST_F(X11Grab, AreaBeyondTheScreenStaysBlack) {
    // A monitor recorded at start that the screen no longer covers in full.
    pointerTo(d, 10, 10);
    Rect r{1800, 1000, 2000, 1100};
    auto attempt = x11GrabAttempt();
    RawGrab raw = attempt(r, 0, {});
    ASSERT_EQ(raw.error, "");
    ASSERT_EQ(raw.width, 200);
    ASSERT_EQ(raw.height, 100);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 200; x++) {
            const uint8_t* q = &raw.px[(size_t(y) * 200 + x) * 4];
            const uint32_t got = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
            const bool on = 1800 + x < kW && 1000 + y < kH;
            ASSERT_EQ(got, on ? patternAt(1800 + x, 1000 + y) : 0u) << x << "," << y;
        }
    EXPECT_EQ(attempt(Rect{2000, 0, 2100, 10}, 0, {}).error, "monitor is outside the screen");
    EXPECT_EQ(attempt(Rect{0, 0, 0, 10}, 0, {}).error, "monitor has no size");
}

// A server without shared memory: the grab falls back to asking over the connection.
TEST(X11GrabNoShm, PlainRequestIsTheSecondMethod) {
    x11::PrivateXvfb xvfb(kW, kH, {"-extension", "MIT-SHM"});
    ASSERT_TRUE(xvfb.ok());
    x11::DisplayPtr d(x11::openDisplay());
    ASSERT_TRUE(d);
    paintScreen(d.get());
    pointerTo(d.get(), 100, 100);
    refreshMonitors();
    ASSERT_EQ(grabRect(0), (Rect{0, 0, kW, kH}));
    std::vector<std::string> logged;
    // Damage reports are no use without shared memory to read just the damaged parts: polling.
    auto g = x11Grabber([&](std::string_view s) { logged.emplace_back(s); });
    EXPECT_FALSE(g->tracksDamage());
    Grab shot = g->grab(0);
    ASSERT_TRUE(shot.pic) << shot.error;
    EXPECT_TRUE(shot.damage.all());
    EXPECT_EQ(logged, std::vector<std::string>{"capturing with X11 polling"});
    EXPECT_EQ(g->methodName(), "X11 polling");
    EXPECT_EQ(firstMismatch(*shot.pic, 0, Rect{97, 95, 97 + kCursor, 95 + kCursor}), "");
}

// A black root (a session before any window, a headless server) is what the screen shows, so
// the first method's read is served and kept.
TEST(X11GrabBlack, BlackScreenIsAPicture) {
    x11::PrivateXvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(xvfb.run("xsetroot -solid black"));
    x11::DisplayPtr d(x11::openDisplay());
    ASSERT_TRUE(d);
    pointerTo(d.get(), 639, 479);  // the pointer's image shows in the corner at most
    refreshMonitors();
    std::vector<std::string> logged;
    auto g = x11Grabber([&](std::string_view s) { logged.emplace_back(s); });
    Grab shot = g->grab(0);
    ASSERT_TRUE(shot.pic) << shot.error;
    ASSERT_EQ(shot.pic->width, 640);
    ASSERT_EQ(shot.pic->height, 480);
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            if (x >= 640 - 32 && y >= 480 - 32) continue;
            const uint8_t* q = &shot.pic->px[(size_t(y) * 640 + x) * 4];
            ASSERT_EQ(q[0] | q[1] | q[2], 0) << x << "," << y;
            ASSERT_EQ(q[3], 255) << x << "," << y;
        }
    EXPECT_EQ(logged, std::vector<std::string>{"capturing with X11 damage"});
    EXPECT_EQ(captureStatusText(), "capturing with X11 damage");
    EXPECT_EQ(captureMethodName(), "X11 damage");
}

// Grabs until the picture of monitor 0 has the size asked for, at most ~2 s: RandR's notice
// reaches the grab's own connection a moment after the tool that made the change has ended.
Grab grabUntilSize(Grabber& g, int w, int h) {
    Grab shot;
    for (int i = 0; i < 100; i++) {
        shot = g.grab(0);
        if (shot.pic && shot.pic->width == w && shot.pic->height == h) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shot;
}

// A game switching the mode, and back: the next grabs and the monitor list (which the pointer
// mapping and the page read too) follow without a restart.
TEST(X11GrabLayout, NewModeIsFollowed) {
    x11::PrivateXvfb xvfb(kW, kH);
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(xvfb.run("xrandr --newmode zc720 74.25 1280 1390 1430 1650 720 725 730 750"));
    ASSERT_TRUE(xvfb.run("xrandr --addmode screen zc720"));
    x11::DisplayPtr d(x11::openDisplay());
    ASSERT_TRUE(d);
    paintScreen(d.get());
    pointerTo(d.get(), 100, 100);
    refreshMonitors();
    ASSERT_EQ(monitors(), (std::vector<Rect>{{0, 0, kW, kH}}));
    auto g = x11Grabber([](std::string_view) {});
    Grab before = g->grab(0);
    ASSERT_TRUE(before.pic) << before.error;
    ASSERT_EQ(before.pic->width, kW);

    ASSERT_TRUE(xvfb.run("xrandr --output screen --mode zc720"));
    Grab after = grabUntilSize(*g, 1280, 720);
    ASSERT_TRUE(after.pic) << after.error;
    EXPECT_EQ(after.pic->width, 1280);
    EXPECT_EQ(after.pic->height, 720);
    EXPECT_EQ(monitors(), (std::vector<Rect>{{0, 0, 1280, 720}}));
    EXPECT_EQ(monitorRect(kWholeDesktop), (ScreenArea{0, 0, 1280, 720}));
    // The new mode's screen, not a corner of the old one: what is drawn now comes back.
    paintScreen(d.get());
    Grab drawn = g->grab(0);
    ASSERT_TRUE(drawn.pic) << drawn.error;
    EXPECT_EQ(firstMismatch(*drawn.pic, 0, Rect{97, 95, 97 + kCursor, 95 + kCursor}), "");

    ASSERT_TRUE(xvfb.run("xrandr --output screen --mode 1920x1080"));
    Grab back = grabUntilSize(*g, kW, kH);
    ASSERT_TRUE(back.pic) << back.error;
    EXPECT_EQ(back.pic->width, kW);
    EXPECT_EQ(monitors(), (std::vector<Rect>{{0, 0, kW, kH}}));
}

}  // namespace
}  // namespace zc
