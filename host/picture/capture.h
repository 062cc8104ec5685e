// The capture task: grabs the chosen monitor at the configured rate, decides from the mix of
// viewers how much work each capture deserves, skips unchanged captures (refreshing once a
// second anyway) and feeds the encode workers and the delta senders.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/bytes.h"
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

// The task body. Starts the encode workers and the rate task, then runs until `stop` (never,
// for the host's own loop, which passes null).
void captureLoop(Grabber& grabber, CaptureOutputs out, const std::atomic<bool>* stop = nullptr);

// Every second, HostState.fps = frames handed to viewers per second since the last tick.
void rateTask(const std::atomic<bool>* stop = nullptr);

// Start-up: runs the loop on the system's screen as the task "capture".
void startCapture();

}  // namespace zc
