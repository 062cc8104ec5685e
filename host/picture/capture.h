// The capture task: grabs the chosen monitor at the configured rate, decides from the mix of
// viewers how much work each capture deserves, skips unchanged captures (refreshing once a
// second anyway) and feeds the encode workers and the delta senders.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"
#include "host/picture/encode.h"
#include "host/picture/grab.h"
#include "host/picture/latest.h"

namespace zc {

// Where the capture loop's work goes; the host uses the process-wide ones.
struct CaptureOutputs {
    EncodeQueue& queue;
    PictureOutput& pictures;
    LatestFrame& latest;
};
CaptureOutputs hostCaptureOutputs();

// Sampled hash of a capture (every 97th pixel's red, green and blue).
uint64_t changeHash(const Bytes& rgba);

// No viewers, or video viewers only: keep the preview fresh and nothing else.
bool idleCycle(int32_t clients, int32_t video, int32_t delta, int32_t picture);

// The time one cycle may take at `fps` frames per second (below 5 counts as 5).
std::chrono::nanoseconds framePeriod(int64_t fps);

// Time as the capture loop sees it: the host's loop runs on the monotonic clock; tests run it
// on a scripted clock whose sleeps pass at once.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual MonoTime now() = 0;
    // Returns once `d` has passed on this clock.
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};
// The monotonic clock and real sleeps.
LoopClock& steadyLoopClock();

// The cycles alone, without workers or rate task: grab, decide, offer jobs and publish frames
// into `out`, pace on `clock`; runs until `stop` (never when null).
void captureCycles(Grabber& grabber, CaptureOutputs out, LoopClock& clock, const std::atomic<bool>* stop);

// The task body. Starts the encode workers and the rate task, then runs the cycles until
// `stop` (never, for the host's own loop, which passes null).
void captureLoop(Grabber& grabber, CaptureOutputs out, const std::atomic<bool>* stop = nullptr);

// Every second, HostState.fps = frames handed to viewers per second since the last tick.
void rateTask(const std::atomic<bool>* stop = nullptr);

// Start-up: runs the loop on the system's screen as the task "capture".
void startCapture();

}  // namespace zc
