// Monotonic time for deadlines, lockouts and rates (wall-clock changes do not move it).
#pragma once
#include <chrono>
#include <thread>

namespace zc {
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
inline MonoTime monoNow() { return MonoClock::now(); }
inline void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace zc
