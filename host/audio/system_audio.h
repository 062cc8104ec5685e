// System sound to the viewers: packets captured from the default playback device's loopback
// are converted (convert.h) and, while at least one viewer is connected, published on the aux
// hub as 'A' messages. When the device goes away or is reconfigured, or another default
// playback device is chosen, capture is opened afresh on whatever is the default then.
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

// The capture of system sound over its whole life: the first open, then one cycle per poll that
// drains the capture, follows a new default device, and brings sound back after a loss. Used by
// one thread.
class SystemSound {
public:
    using Clock = std::chrono::steady_clock;
    SystemSound(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& clients)
        : src_(src), hub_(hub), clients_(clients) {}

    // The first open: logs "audio capture on: ..." or the step that failed with its code. False
    // when it failed; there is then no sound for the life of the process.
    bool start();
    // One capture cycle at `now`. A capture that reports its device lost is logged once with the
    // system's code and closed; it is reopened on the current default device at once (or
    // kAudioRetry after the previous reopen, if that was more recent), then, while that fails, at
    // most once every kAudioRetry or as soon as the system names a new default device. Only the
    // first failed reopen of a loss is logged, and the capture's return is. A new default device
    // while capturing closes the capture and reopens it on that device.
    void cycle(Clock::time_point now);
    bool capturing() const { return cap_ != nullptr; }

private:
    void begin(const LoopbackInfo& info);
    void close();
    void reopen(Clock::time_point now);

    LoopbackSource& src_;
    Hub& hub_;
    const std::atomic<int32_t>& clients_;
    std::unique_ptr<LoopbackCapture> cap_;
    std::optional<PacketConverter> conv_;
    Clock::time_point retryAt_{};
    Clock::time_point lastOpen_{};  // the latest reopen attempt
    bool failLogged_ = false;
};

// The audio task's body over `src`: start, then a cycle after each of the source's waits
// (`period` for a source that is polled) until `stop` closes (never, without one). Returns at
// once when the first open fails.
void runSystemAudio(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& clients,
                    std::chrono::milliseconds period = kAudioPoll, const DoneSignal* stop = nullptr);

// The name of the playback device system sound was last captured from, as its capture reported
// it; empty before any capture started. The microphone never plays into that device.
std::u16string capturedOutput();

// The audio task's own guard: a fault escaping `body` is logged as "audio disabled: " and the
// fault, and the task ends; the rest of the host runs on.
void audioGuard(const std::function<void()>& body);

// The system-audio task: the loopback of the default playback device (each failed set-up step
// logged with its code), captured onto the aux hub for the life of the process. Returns only
// when set-up fails. Windows only.
void audioLoop();

}  // namespace zc
