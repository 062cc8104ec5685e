#include "vrdriver/vsync.h"

#include <chrono>
#include <thread>

namespace zc::vrd {

namespace {
class SteadyVsyncClock final : public VsyncClock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleepMs(long ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};
}  // namespace

VsyncClock& systemVsyncClock() {
    static SteadyVsyncClock c;
    return c;
}

void vsyncLoop(VsyncClock& clock, int fps, const std::atomic<bool>& run, const std::function<void()>& fire) {
    double t = clock.now();
    while (run.load()) {
        double next = t + 1.0 / fps;
        double now = clock.now();
        if (next > now) {
            clock.sleepMs(long((next - now) * 1000.0));
            t = next;
        } else if (now - next > 0.1) {
            t = now;
        } else {
            t = next;
        }
        fire();
    }
}

}  // namespace zc::vrd
