// The capture task: grabs the chosen monitor at the configured rate, decides from the mix of
// viewers how much work each capture deserves, skips unchanged captures (refreshing once a
// second anyway) and feeds the encode workers and the delta senders. A still screen is grabbed
// less often (see CapturePace).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/queue.h"
#include "host/picture/encode.h"
#include "host/picture/grab.h"
#include "host/picture/latest.h"

namespace zc {

// A still screen costs little. While viewers are served, the loop keeps the full rate (1 s / FPS)
// only while something goes on, and otherwise doubles its interval after each grab up to
// kSlowestInterval. Going on means: for kQuietSpell after a poke of the pace's wake (input from
// a viewer, a settings change), a change of the viewer mix, or a change of the screen seen at
// the full rate; for kProbeSpell after a change seen while slower. So the first change is
// followed at the full rate at once, and one that goes on holds it, while a lone change now and
// then (a blinking caret, a clock's seconds) costs a few grabs instead of holding the full rate
// for good. Viewers get every change as before; only the grabs that would find nothing new are
// fewer.
inline constexpr std::chrono::seconds kQuietSpell{1};
inline constexpr std::chrono::milliseconds kProbeSpell{100};
inline constexpr std::chrono::milliseconds kSlowestInterval{200};

// A backend that tracks damage is grabbed when it reports a change (or a viewer's input or a
// settings change pokes the wake), keeping to the frame rate over time, and otherwise only
// this often: the safety grab for whatever change it could miss.
inline constexpr std::chrono::seconds kSafetyInterval{1};
// Two such grabs are never closer than this share of a frame interval: reports that come in a
// burst are taken by one grab.
using kMinGrabSpacing = std::ratio<3, 4>;

struct CapturePace {
    // Poked by whatever knows the screen is about to change: a viewer's pointer, buttons, wheel,
    // keys, text and clipboard, and a settings change from a viewer, the page or the window.
    // A poke also ends the loop's wait at once. A source of damage reports (a display server
    // that tells which parts of the screen changed) pokes it the same way, and the slow grab
    // stays the safety net for whatever it misses.
    Wake wake;
    std::atomic<uint64_t> grabs{0};      // grabs tried since start, failed ones too
    std::atomic<int64_t> intervalNs{0};  // the loop's interval now; 0 before its first grab
    // Grabs per second the loop keeps now, to two decimals; 0 before its first grab.
    double rate() const;
};
// The host's own.
CapturePace& capturePace();
inline void wakeCapture() { capturePace().wake.notify(); }

// Where the capture loop's work goes; the host uses the process-wide ones.
struct CaptureOutputs {
    EncodeQueue& queue;
    PictureOutput& pictures;
    LatestFrame& latest;
    CapturePace& pace = capturePace();
};
CaptureOutputs hostCaptureOutputs();

// Sampled hash of a capture (every 97th pixel's red, green and blue).
uint64_t changeHash(const Bytes& rgba);

// No viewers, or video viewers only: keep the preview fresh and nothing else.
bool idleCycle(int32_t clients, int32_t video, int32_t delta, int32_t picture);

// The time one cycle may take at `fps` frames per second (below 5 counts as 5).
std::chrono::nanoseconds framePeriod(int64_t fps);

// The interval after a grab, given the last one and the full rate's: the full rate's while
// something goes on, else twice the last, never longer than the slowest nor shorter than the
// full rate's.
std::chrono::nanoseconds nextInterval(std::chrono::nanoseconds last, std::chrono::nanoseconds full, bool goingOn);

// Time as the capture loop sees it: the host's loop runs on the monotonic clock; tests run it
// on a scripted clock whose sleeps pass at once.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    // The time now on this clock; it never goes back.
    virtual MonoTime now() = 0;
    // Returns once `d` has passed on this clock.
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
    // Returns true as soon as `wake` is poked, or false once `d` has passed on this clock,
    // whichever comes first. A poke made before the call and not taken by an earlier wait
    // counts: the call then returns true at once. The poke is taken either way.
    virtual bool waitFor(std::chrono::nanoseconds d, Wake& wake) = 0;
};
// The monotonic clock and real sleeps.
LoopClock& steadyLoopClock();

// The cycles alone, without workers or rate task: grab, decide, offer jobs and publish frames
// into `out`, pace on `clock` and `out.pace`; runs until `stop` (never when null).
void captureCycles(Grabber& grabber, CaptureOutputs out, LoopClock& clock, const std::atomic<bool>* stop);

// The task body. Starts the encode workers and the rate task, then runs the cycles until
// `stop` (never, for the host's own loop, which passes null).
void captureLoop(Grabber& grabber, CaptureOutputs out, const std::atomic<bool>* stop = nullptr);

// Every second, HostState.fps = frames handed to viewers per second since the last tick.
void rateTask(const std::atomic<bool>* stop = nullptr);

// Start-up: runs the loop on the system's screen as the task "capture".
void startCapture();

}  // namespace zc
