// System sound to the viewers: packets captured from the default playback device's loopback
// are converted (convert.h) and published on the aux hub as 'A' messages. The capture is open
// only while at least one viewer is connected: a recording nobody hears keeps the device from
// sleeping and can show as "recording" to the user. When the device goes away, fails for a
// while, or another default playback device is chosen, capture is opened afresh on whatever is
// the default then; a capture that cannot be opened (no device yet at logon, the sound service
// restarting) is tried again every second.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/queue.h"
#include "host/audio/convert.h"
#include "host/audio/loopback.h"
#include "host/link/hub.h"

namespace zc {

inline constexpr std::chrono::milliseconds kAudioPoll{8};
// While sound is lost, how long a failed reopen waits before the next (a new default device
// cuts the wait short).
inline constexpr std::chrono::seconds kAudioRetry{1};

struct DrainResult {
    size_t packets = 0;  // packets read, converted and released
    CaptureStatus end;   // the refused call that ended the drain, ok when nothing more waited
};

// Reads and converts every waiting packet, publishing each non-empty result when `clients` is
// above 0. A refused size query or buffer ends this drain.
DrainResult drainAudio(LoopbackCapture& cap, PacketConverter& conv, Hub& hub, const std::atomic<int32_t>& clients);

// The capture of system sound over its whole life, one cycle per poll: opens the capture when
// a viewer is connected and closes it when the last one has gone, drains it, follows a new
// default device, and brings sound back after a failure. Used by one thread.
class SystemSound {
public:
    using Clock = std::chrono::steady_clock;
    // `listeners` counts the connected viewers; every viewer takes system sound.
    SystemSound(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& listeners)
        : src_(src), hub_(hub), clients_(listeners) {}

    // One capture cycle at `now`.
    // - Nobody listening: an open capture is closed; none is opened.
    // - Listening and no capture: it is opened on the current default device, unless an open
    //   failed less than kAudioRetry ago (a new default device cuts that wait short). The first
    //   open of the process logs "audio capture on: ..."; its failure logs the step and the
    //   system's code ("audio: no default output (0x80070490)"), a later failure the same with
    //   ", trying again every second". Only the first failure of a run of them is logged; the
    //   open that ends a loss or a run of failures logs "audio capture back on: ...".
    // - Capturing: the capture is drained. A capture that reports its device lost is logged
    //   with the code and closed at once; one whose calls keep failing for kAudioRetry without
    //   a packet coming through is logged ("capture failing") and closed too, that line only
    //   once until sound flows again (as is the reopen after it). Either is reopened at once,
    //   or kAudioRetry after the previous open if that was more recent. A new default device
    //   closes the capture and reopens it on that device.
    void cycle(Clock::time_point now);
    bool capturing() const { return cap_ != nullptr; }
    // How long the task may wait after the cycle at `now` before another is due: `poll` while
    // a capture is open; while viewers wait for a reopen, until it is due (at least `poll`);
    // with nothing open and nobody listening, no limit (nothing is due until a viewer comes or
    // a new default device is named, which poke the task's wake).
    std::optional<Clock::duration> nextWait(Clock::time_point now, Clock::duration poll) const;

private:
    void begin(const LoopbackInfo& info);
    void close();
    void open(Clock::time_point now);
    void drain(Clock::time_point now);
    void lose(Clock::time_point now);

    LoopbackSource& src_;
    Hub& hub_;
    const std::atomic<int32_t>& clients_;
    bool listening_ = false;     // the viewer count the last cycle read was above 0
    std::unique_ptr<LoopbackCapture> cap_;
    std::optional<PacketConverter> conv_;
    Clock::time_point retryAt_{};
    Clock::time_point lastOpen_{};                  // the latest open attempt
    std::optional<Clock::time_point> failingSince_;  // the open capture's calls fail since then
    bool opened_ = false;        // a capture was open at some time
    bool failLogged_ = false;    // a failed open was logged and none has worked since
    bool announce_ = false;      // the next capture that opens ends a loss or a change of device
    bool failingLogged_ = false; // a failing capture was logged and no sound has flowed since
    bool backLogged_ = false;    // ... and a reopen after it was logged too
    bool nameKnown_ = false;     // capturedOutput() names the current default device
};

// The audio task's body over `src`: a cycle, then another after each of the source's waits, as
// long as nextWait allows, until `stop` closes (never, without one). `wake` ends a wait early:
// the link pokes it when a viewer comes, and `stop` is made to poke it; it must outlive `stop`.
// `now` reads the clock (tests script it).
void runSystemAudio(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& clients, Wake& wake,
                    std::chrono::milliseconds period = kAudioPoll, DoneSignal* stop = nullptr,
                    const std::function<SystemSound::Clock::time_point()>& now = {});

// The name of the playback device system sound is captured from, as its capture reported it;
// while no capture is open (nobody listens), the default playback device that would be
// captured, where the source can tell, else the last one captured. The microphone never plays
// into that device.
std::u16string capturedOutput();

// The audio task's own guard: a fault escaping `body` is logged as "audio disabled: " and the
// fault, and the task ends; the rest of the host runs on.
void audioGuard(const std::function<void()>& body);

// The system-audio task: the loopback of the default playback device captured onto the aux hub
// while viewers are connected, for the life of the process.
void audioLoop();

}  // namespace zc
