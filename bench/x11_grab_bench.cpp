// The Linux host's screen grab on a private 1920x1080 Xvfb showing the fixed desktop: the grab
// alone (shared-memory copy, the copy out of the segment, the pointer, the black test and the
// byte swap) against one copy of the picture, and the picture path end to end from the grab's
// start to the viewer's last byte, read against one picture's conversion and encode of the same
// grabbed screen on one core.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop_fixture.h"
#include "e2e_path.h"
#include "host/picture/encode.h"
#include "host/picture/grab.h"
#include "host/picture/grab_x11.h"
#include "host/picture/jpeg.h"
#include "host/picture/monitors.h"
#include "host/picture/x11_display.h"
#include "host/picture/xvfb_test.h"

namespace zc {
namespace {

// The display all measurements use; it outlives the host's grabber and its connection.
x11::PrivateXvfb& display() {
    static auto* xvfb = [] {
        auto* x = new x11::PrivateXvfb(kW, kH);
        if (!x->ok()) {
            std::fprintf(stderr, "x11_grab_bench: no Xvfb\n");
            std::exit(1);
        }
        x11::DisplayPtr d(x11::openDisplay());
        const RgbaPicture desk = makeDesktop(kW, kH);
        XImage* img = XCreateImage(d.get(), DefaultVisual(d.get(), 0), 24, ZPixmap, 0, nullptr, kW, kH, 32, 0);
        img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * kH));
        for (int y = 0; y < kH; y++)
            for (int xx = 0; xx < kW; xx++) {
                const uint8_t* p = &desk.px[(size_t(y) * kW + xx) * 4];
                XPutPixel(img, xx, y, uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
            }
        Window root = DefaultRootWindow(d.get());
        GC gc = XCreateGC(d.get(), root, 0, nullptr);
        XPutImage(d.get(), root, gc, img, 0, 0, 0, 0, kW, kH);
        XFreeGC(d.get(), gc);
        XDestroyImage(img);
        // The pointer sits over the desktop, away from the marks, and is drawn into every grab.
        XWarpPointer(d.get(), None, root, 0, 0, 0, 0, 1200, 700);
        XSync(d.get(), False);
        refreshMonitors();
        return x;
    }();
    return *xvfb;
}

// Before each grab, the next number's marks are drawn on the X screen (the time that takes is
// not counted); the latency runs from the start of the host's grab, shared-memory copy included.
class X11NumberedScreen : public MarkedScreen {
public:
    X11NumberedScreen() : d_(x11::openDisplay()) {
        root_ = DefaultRootWindow(d_.get());
        gc_ = XCreateGC(d_.get(), root_, 0, nullptr);
    }
    ~X11NumberedScreen() override { XFreeGC(d_.get(), gc_); }

    Grab grab(int64_t index) override {
        const uint32_t n = ++count_ & 0xFFFF;
        for (int b = 0; b < kMarkBits; b++) {
            XSetForeground(d_.get(), gc_, (n >> b) & 1 ? 0xFFFFFF : 0);
            XFillRectangle(d_.get(), root_, gc_, b * kMarkSize, 0, kMarkSize, kMarkSize);
        }
        XSync(d_.get(), False);
        {
            std::lock_guard<std::mutex> l(m_);
            started_[n] = monoNow();
        }
        return systemGrabber().grab(index);
    }
    MonoTime measuredFrom(uint32_t n) override {
        std::lock_guard<std::mutex> g(m_);
        return started_[n];
    }

private:
    x11::DisplayPtr d_;
    Window root_ = 0;
    GC gc_ = nullptr;
    uint32_t count_ = 0;
    std::mutex m_;
    std::vector<MonoTime> started_ = std::vector<MonoTime>(65536);
};

// The whole monitor, as every grab was before damage reports (and still is where a server
// has no DAMAGE).
void BM_X11Grab(benchmark::State& s) {
    display();
    MethodGrabber g(x11GrabAttempt(), [](std::string_view) {}, kX11GrabMethods, BlackPictures::served);
    g.grab(0);  // the connection and the shared segment are made once, outside the measurement
    for (auto _ : s) benchmark::DoNotOptimize(g.grab(0).pic->px[0]);
}

// A 200 x 40 change (a line of a terminal) on the 1080p screen, drawn before each grab without
// being counted, grabbed by the system's grabber following the server's damage reports.
void BM_X11GrabChange(benchmark::State& s) {
    display();
    x11::DisplayPtr d(x11::openDisplay());
    const Window root = DefaultRootWindow(d.get());
    GC gc = XCreateGC(d.get(), root, 0, nullptr);
    Grabber& g = systemGrabber();
    g.grab(0);
    uint32_t n = 0;
    for (auto _ : s) {
        s.PauseTiming();
        XSetForeground(d.get(), gc, ++n & 1 ? 0x3060C0 : 0xC06030);
        XFillRectangle(d.get(), root, gc, 600, 500, 200, 40);
        XSync(d.get(), False);
        s.ResumeTiming();
        benchmark::DoNotOptimize(g.grab(0).pic->px[0]);
    }
    XFreeGC(d.get(), gc);
    if (!g.tracksDamage()) s.SkipWithError("the server has no DAMAGE");
}

void BM_X11CopyPicture(benchmark::State& s) {
    const Bytes screen = bgraOf(makeDesktop(kW, kH));
    Bytes copy(screen.size());
    for (auto _ : s) {
        copy.assign(screen.begin(), screen.end());
        benchmark::DoNotOptimize(copy[0]);
    }
}

void BM_X11EndToEnd(benchmark::State& s) {
    display();
    runEndToEnd(s, [] { return std::make_unique<X11NumberedScreen>(); });
}

// One grabbed picture of the same screen, converted and encoded on one core.
void BM_X11OnePictureOneCore(benchmark::State& s) {
    display();
    const Grab shot = systemGrabber().grab(0);
    YccPicture ycc;
    for (auto _ : s) {
        toYCbCrInto(*shot.pic, s.range(0), ycc, 1, 0);
        benchmark::DoNotOptimize(encodeJpeg(viewOf(ycc), 70));
    }
}

BENCHMARK(BM_X11Grab)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11GrabChange)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11CopyPicture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11OnePictureOneCore)->ArgName("maxw")->Arg(1920)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11EndToEnd)
    ->ArgNames({"delta", "maxw"})
    ->Args({0, 1920})
    ->Args({1, 1920})
    ->Args({0, 1600})
    ->Args({1, 1600})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
