// The picture path end to end on this machine: the real capture loop with a grabber that
// returns a changing 1920x1080 desktop, conversion, encoding, the hub or the delta sender, a
// viewer's writer and a loopback TCP connection to a reading viewer. Reports the time from
// the grab's return to the viewer's reading the last byte of the frame showing that grab, and
// how that time splits into the stages of the path (medians and 99th percentiles of each).
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "e2e_path.h"
#include "host/picture/jpeg.h"
#include "host/picture/ycc.h"

namespace zc {
namespace {

// The fixed desktop with the grab number's marks. The grab runs the host's own grabber past
// the screen-to-bitmap copy (the copy out of the bitmap, the black test and the byte swap), so
// the capture thread costs what it costs in the host.
class NumberedScreen : public MarkedScreen {
public:
    NumberedScreen() : screen_(bgraOf(makeDesktop(kW, kH))) {
        setMonitorsForTest({Rect{0, 0, kW, kH}});
    }
    Grab grab(int64_t index) override {
        Grab g = inner_.grab(index);
        std::lock_guard<std::mutex> l(m_);
        returned_[count_ & 0xFFFF] = monoNow();
        return g;
    }
    MonoTime measuredFrom(uint32_t n) override {
        std::lock_guard<std::mutex> g(m_);
        return returned_[n];
    }

private:
    RawGrab copyOut(Bytes buffer) {
        buffer.assign(screen_.begin(), screen_.end());
        const uint32_t n = ++count_ & 0xFFFF;
        for (int b = 0; b < kMarkBits; b++) {
            uint8_t v = (n >> b) & 1 ? 255 : 0;
            for (int y = 0; y < kMarkSize; y++)
                std::memset(&buffer[(size_t(y) * kW + b * kMarkSize) * 4], v, kMarkSize * 4);
        }
        return RawGrab{std::move(buffer), kW, kH, {}};
    }
    Bytes screen_;  // blue, green, red, x
    uint32_t count_ = 0;
    MethodGrabber inner_{[this](const Rect&, int, Bytes buffer) { return copyOut(std::move(buffer)); },
                         [](std::string_view) {}};
    std::mutex m_;
    std::vector<MonoTime> returned_ = std::vector<MonoTime>(65536);
};

void BM_EndToEnd(benchmark::State& s) {
    runEndToEnd(s, [] { return std::make_unique<NumberedScreen>(); });
}

// What the latencies are read against: the whole work of one picture of the same screen
// (conversion and encode) on one core, measured in the same run. A machine twice as slow
// doubles both, so their ratio says how much of a picture's time is waiting.
void BM_OnePictureOneCore(benchmark::State& s) {
    NumberedScreen screen;
    const Grab shot = screen.grab(0);
    YccPicture ycc;
    for (auto _ : s) {
        toYCbCrInto(*shot.pic, s.range(0), ycc, 1, 0);
        benchmark::DoNotOptimize(encodeJpeg(viewOf(ycc), 70));
    }
}
BENCHMARK(BM_OnePictureOneCore)->ArgName("maxw")->Arg(1920)->Arg(1600)->Unit(benchmark::kMillisecond);

// At the full width of the screen, and at the default settings (pictures limited to 1600 wide).
BENCHMARK(BM_EndToEnd)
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
