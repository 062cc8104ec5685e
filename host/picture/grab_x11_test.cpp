// The X11 grab and monitor list against a private Xvfb: a known picture drawn on the root
// window comes back pixel for pixel, the pointer is drawn with its hot spot on the pointer's
// position, two XRandR monitors give the right rectangles and pictures, a black screen is a
// picture, and a new mode is followed while grabbing.
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "host/picture/test_pictures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/capture.h"
#include "host/picture/delta.h"
#include "host/picture/grab_x11.h"
#include "host/picture/loop_outputs_test.h"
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

// The first pixel of the RGBA picture that is not the pattern, `fill` inside `filled`, or the red
// pointer inside `red`; empty when there is none.
std::string mismatchWith(const RgbaPicture& p, Rect filled, uint32_t fill, Rect red) {
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const uint8_t* q = &p.px[(size_t(y) * p.width + x) * 4];
            const auto in = [&](const Rect& r) { return x >= r.L && x < r.R && y >= r.T && y < r.B; };
            const uint32_t want = in(red) ? 0xFF0000 : in(filled) ? fill : patternAt(x, y);
            const uint32_t got = uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
            if (got != want || q[3] != 255)
                return "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) + " not " +
                       std::to_string(want);
        }
    return {};
}

// A rectangle drawn on the screen is reported, read back pixel for pixel into the screen
// picture (the earlier picture stays as it was), and reaches a delta viewer as the bands it
// covers; so does a move of the pointer, as the bands of where it was and where it is.
TEST(X11Damage, DrawnRectangleAndPointerMoveReachADeltaViewerAsTheirBands) {
    x11::PrivateXvfb xvfb(kW, kH);
    ASSERT_TRUE(xvfb.ok());
    x11::DisplayPtr d(x11::openDisplay());
    ASSERT_TRUE(d);
    paintScreen(d.get());
    pointerTo(d.get(), 1800, 1000);
    refreshMonitors();
    auto g = x11Grabber([](std::string_view) {});
    ASSERT_TRUE(g->tracksDamage());
    std::mutex m;
    std::condition_variable cv;
    int pokes = 0;
    g->onDamage([&] {
        std::lock_guard<std::mutex> l(m);
        pokes++;
        cv.notify_all();
    });
    const auto poked = [&] {
        std::unique_lock<std::mutex> l(m);
        const bool got = cv.wait_for(l, std::chrono::seconds(5), [&] { return pokes > 0; });
        pokes = 0;
        return got;
    };
    const Rect pointerAt{1797, 995, 1797 + kCursor, 995 + kCursor};

    Grab first = g->grab(0);
    ASSERT_TRUE(first.pic) << first.error;
    EXPECT_TRUE(first.damage.all()) << "the first picture is whole";
    EXPECT_EQ(mismatchWith(*first.pic, Rect{}, 0, pointerAt), "");
    Grab still = g->grab(0);
    ASSERT_TRUE(still.pic);
    EXPECT_TRUE(still.damage.none()) << "nothing drawn, nothing read";

    // 200 x 40 across the edge of bands 1 and 2.
    GC gc = XCreateGC(d.get(), DefaultRootWindow(d.get()), 0, nullptr);
    XSetForeground(d.get(), gc, 0x00FF00);
    XFillRectangle(d.get(), DefaultRootWindow(d.get()), gc, 300, 100, 200, 40);
    XFreeGC(d.get(), gc);
    XSync(d.get(), False);
    ASSERT_TRUE(poked()) << "the drawing woke the capture loop";
    Grab drawn = g->grab(0);
    ASSERT_TRUE(drawn.pic) << drawn.error;
    EXPECT_EQ(drawn.damage.rects(), (std::vector<PixelRect>{{300, 100, 500, 140}}));
    EXPECT_EQ(mismatchWith(*drawn.pic, Rect{300, 100, 500, 140}, 0x00FF00, pointerAt), "");
    EXPECT_EQ(mismatchWith(*first.pic, Rect{}, 0, pointerAt), "") << "a handed-out picture never changes";

    // The pointer from band 15 to the edge of bands 0 and 1 (its image spans rows 55 to 70),
    // moved as the host's input moves it (XTest).
    XTestFakeMotionEvent(d.get(), 0, 700, 60, CurrentTime);
    XSync(d.get(), False);
    ASSERT_TRUE(poked()) << "the move woke the capture loop";
    Grab moved = g->grab(0);
    ASSERT_TRUE(moved.pic) << moved.error;
    const Rect pointerNow{697, 55, 697 + kCursor, 55 + kCursor};
    EXPECT_EQ(moved.damage.rects(), (std::vector<PixelRect>{{1797, 995, 1813, 1011}, {697, 55, 713, 71}}));
    EXPECT_EQ(mismatchWith(*moved.pic, Rect{300, 100, 500, 140}, 0x00FF00, pointerNow), "");

    // Two drawings either side of the pointer, close enough to be read as one box that takes in
    // the pointer's place: the pointer is still drawn (the drawings copy the screen onto itself,
    // so only the damage is new).
    GC copy = XCreateGC(d.get(), DefaultRootWindow(d.get()), 0, nullptr);
    XCopyArea(d.get(), DefaultRootWindow(d.get()), DefaultRootWindow(d.get()), copy, 650, 40, 45, 40, 650, 40);
    XCopyArea(d.get(), DefaultRootWindow(d.get()), DefaultRootWindow(d.get()), copy, 715, 40, 45, 40, 715, 40);
    XFreeGC(d.get(), copy);
    XSync(d.get(), False);
    ASSERT_TRUE(poked());
    Grab beside = g->grab(0);
    ASSERT_TRUE(beside.pic) << beside.error;
    EXPECT_EQ(beside.damage.rects(), (std::vector<PixelRect>{{650, 40, 695, 80}, {715, 40, 760, 80}}));
    EXPECT_EQ(mismatchWith(*beside.pic, Rect{300, 100, 500, 140}, 0x00FF00, pointerNow), "");

    // The capture loop's conversion and a delta viewer's message for each step.
    const uint64_t chain = newChain();
    auto frame = [&](const Grab& shot, const ShotFrame* prev, uint64_t seq) {
        auto ycc = std::make_shared<YccPicture>();
        auto since = convertAndCompare(*shot.pic, 1920, *ycc, prev, seq, shot.damage);
        const YccPicture whole = toYCbCr(*shot.pic, 1920, 1);
        EXPECT_TRUE(ycc->y == whole.y && ycc->cb == whole.cb && ycc->cr == whole.cr) << "frame " << seq;
        return std::make_shared<const ShotFrame>(ShotFrame{seq, ycc, 70, chain, std::move(since)});
    };
    ShotPtr f1 = frame(first, nullptr, 1), f2 = frame(drawn, f1.get(), 2), f3 = frame(moved, f2.get(), 3);
    SharedBytes d2 = buildDelta(f1.get(), *f2), d3 = buildDelta(f2.get(), *f3);
    ASSERT_TRUE(d2 && d3);
    EXPECT_EQ(deltaBands(*d2), (std::vector<int>{64, 128}));
    EXPECT_EQ(deltaBands(*d3), (std::vector<int>{0, 64, 960}));
}

// The capture loop's time for a test: sleeps and unpoked waits pass at once, while a wait still
// ends on a real poke that comes within a short real while.
class VirtualClock : public LoopClock {
public:
    MonoTime now() override { return t_; }
    void sleepFor(std::chrono::nanoseconds d) override { t_ += d; }
    bool waitFor(std::chrono::nanoseconds d, Wake& wake) override {
        if (wake.waitFor(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(20)))) return true;
        t_ += d;
        return false;
    }
    const MonoTime start = MonoTime{} + std::chrono::hours(1);

private:
    MonoTime t_ = start;
};

// The real backend under the capture loop with a delta viewer: on a still screen nothing wakes
// the loop, so over 5 s the only grabs are the first and the safety grab once a second, and
// none of them reads anything.
TEST(X11Damage, StillScreenGetsOnlyTheSafetyGrab) {
    x11::PrivateXvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    x11::DisplayPtr d(x11::openDisplay());
    ASSERT_TRUE(d);
    pointerTo(d.get(), 10, 10);
    refreshMonitors();
    struct Counting : Grabber {
        std::unique_ptr<Grabber> real = x11Grabber([](std::string_view) {});
        std::vector<MonoTime> times;
        std::vector<bool> none;
        LoopClock* clock = nullptr;
        std::atomic<bool>* stop = nullptr;
        Grab grab(int64_t index) override {
            times.push_back(clock->now());
            Grab g = real->grab(index);
            none.push_back(g.damage.none());
            if (clock->now() - MonoTime{} >= std::chrono::hours(1) + std::chrono::seconds(5)) *stop = true;
            return g;
        }
        bool tracksDamage() const override { return real->tracksDamage(); }
        void onDamage(std::function<void()> n) override { real->onDamage(std::move(n)); }
    } screen;
    {
        std::lock_guard<std::mutex> l(HostState.lock);
        HostState.settings = Settings{0, 60, 640, 60, false};
    }
    deltaViewers = 1;
    HostState.clients = 1;
    LoopOutputs o;
    VirtualClock clock;
    screen.clock = &clock;
    screen.stop = &o.stop;
    captureCycles(screen, o.outputs(), clock, &o.stop);
    deltaViewers = 0;
    HostState.reset();

    std::string when;
    for (MonoTime t : screen.times) when += std::to_string(std::chrono::duration<double>(t - clock.start).count()) + " ";
    ASSERT_EQ(screen.times.size(), 6u) << "the first grab and one a second: " << when;
    for (size_t i = 0; i < screen.times.size(); i++)
        EXPECT_EQ(screen.times[i] - clock.start, std::chrono::seconds(i)) << i;
    EXPECT_FALSE(screen.none[0]);
    for (size_t i = 1; i < screen.none.size(); i++) EXPECT_TRUE(screen.none[i]) << "grab " << i << " read nothing";
    ASSERT_TRUE(o.latest.get().frame);
}

}  // namespace
}  // namespace zc
