// Vsync pacing: the headset has no real display, so the driver tells SteamVR when a frame
// "was shown", on a steady grid of 1/fps seconds.
#pragma once
#include <atomic>
#include <functional>

namespace zc::vrd {

// Time and sleep for the vsync thread; the test implementation moves a fake clock.
class VsyncClock {
public:
    // Seconds from a fixed origin, monotonic, high resolution.
    virtual double now() = 0;
    // Blocks about `ms` milliseconds.
    virtual void sleepMs(long ms) = 0;

protected:
    ~VsyncClock() = default;
};

// The steady clock of the system.
VsyncClock& systemVsyncClock();

// Calls `fire` once per grid point while `run` is true. When the loop falls more than 100 ms
// behind (a stalled thread, a suspended process) the grid restarts from the current time, so
// one event comes at once instead of a burst of late ones.
void vsyncLoop(VsyncClock& clock, int fps, const std::atomic<bool>& run, const std::function<void()>& fire);

}  // namespace zc::vrd
