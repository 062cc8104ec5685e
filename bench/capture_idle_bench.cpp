// What a still screen costs against a changing one: the process's CPU seconds per second of
// wall time while the real capture loop (with its encode workers and rate task) serves one
// band-delta viewer, whose sender writes each delta nowhere and has it acknowledged at once.
// The screen is a 1080p desktop handed through the host's own grabber past the screen-to-bitmap
// copy (the copy out of the bitmap, the black test, the byte swap), so a grab costs what it costs
// in the host beyond the system's copy. Busy, a block at the top left changes on every grab:
// each grab is converted and one band is encoded and sent. Still, nothing changes, and the loop
// has had time to slow down before the measurement starts. For comparison, the still screen
// once more while input keeps arriving (a poke every 10 ms), which holds the loop at its full
// rate as every still screen was before it slowed down.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/clock.h"
#include "desktop_fixture.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/capture.h"
#include "host/picture/delta.h"
#include "host/picture/grab.h"

namespace zc {
namespace {

constexpr int kW = 1920, kH = 1080, kBlock = 32;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class FixtureScreen : public Grabber {
public:
    explicit FixtureScreen(bool changing) : changing_(changing), screen_(bgraOf(makeDesktop(kW, kH))) {
        setMonitorsForTest({Rect{0, 0, kW, kH}});
    }
    Grab grab(int64_t index) override { return inner_.grab(index); }

private:
    RawGrab copyOut(Bytes buffer) {
        buffer.assign(screen_.begin(), screen_.end());
        if (changing_) {
            const uint8_t v = uint8_t(++count_ * 37);
            for (int y = 0; y < kBlock; y++) std::memset(&buffer[size_t(y) * kW * 4], v, kBlock * 4);
        }
        return RawGrab{std::move(buffer), kW, kH, {}};
    }
    bool changing_;
    Bytes screen_;  // blue, green, red, x
    uint32_t count_ = 0;
    MethodGrabber inner_{[this](const Rect&, int, Bytes buffer) { return copyOut(std::move(buffer)); },
                         [](std::string_view) {}};
};

// Range 0: 1 for a still screen, 0 for one that changes on every grab, 2 for a still screen
// while input keeps arriving.
void BM_CaptureCpu(benchmark::State& s) {
    const bool still = s.range(0) != 0, poked = s.range(0) == 2;
    double cpuPerSecond = 0, grabsPerSecond = 0, rate = 0;
    for (auto _ : s) {
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{};  // 60 frames a second, 1600 wide, quality 70
        }
        deltaViewers = 1;
        HostState.clients = 1;
        Hub hub(2);
        HostStateRecord results;
        std::atomic<uint64_t> frames{0};
        PictureOutput out(hub, results, frames);
        EncodeQueue queue(1);
        LatestFrame latest;
        CapturePace pace;
        AckQueue acks(16);
        DoneSignal done;
        std::atomic<bool> stop{false};
        FixtureScreen screen(!still);

        Writer writer = [&](const Bytes& m) {
            benchmark::DoNotOptimize(m.data());
            acks.offer(1);
            return true;
        };
        std::thread sender([&] { deltaSender(writer, acks, done, latest); });
        std::thread loop([&] { captureLoop(screen, CaptureOutputs{queue, out, latest, pace}, &stop); });
        std::thread poker([&] {
            while (poked && !stop) {
                pace.wake.notify();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Past the quiet spell and the slowing down for a still screen; workers warm either way.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu0 = processCpuSeconds();
        const uint64_t grabs0 = pace.grabs;
        const MonoTime t0 = monoNow();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const double cpu1 = processCpuSeconds();
        const uint64_t grabs1 = pace.grabs;
        const double wall = std::chrono::duration<double>(monoNow() - t0).count();
        rate = pace.rate();
        stop = true;
        done.close();
        loop.join();
        poker.join();
        sender.join();
        deltaViewers = 0;
        HostState.clients = 0;
        cpuPerSecond = (cpu1 - cpu0) / wall;
        grabsPerSecond = double(grabs1 - grabs0) / wall;
    }
    s.counters["cpu_per_s"] = cpuPerSecond;
    s.counters["grabs_per_s"] = grabsPerSecond;
    s.counters["shown_rate"] = rate;
}
BENCHMARK(BM_CaptureCpu)->ArgName("still")->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
