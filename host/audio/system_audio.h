// System sound to the viewers: packets captured from the default playback device's loopback
// are converted (convert.h) and, while at least one viewer is connected, published on the aux
// hub as 'A' messages.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/queue.h"
#include "host/audio/convert.h"
#include "host/link/hub.h"

namespace zc {

inline constexpr std::chrono::milliseconds kAudioPoll{8};

// One packet the capture client lends out until releaseBuffer.
struct LoopbackPacket {
    const uint8_t* data = nullptr;  // may be null
    uint32_t frames = 0;
    uint32_t flags = 0;             // kPacketSilent
};

// A started shared-mode loopback capture of the playback device. Used by one thread only.
class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // Frames in the next waiting packet; 0 when none is waiting. False when the system refuses.
    virtual bool nextPacketSize(uint32_t& frames) = 0;
    // Lends out the next waiting packet; false when the system refuses (nothing is lent then).
    virtual bool getBuffer(LoopbackPacket& packet) = 0;
    // Gives the packet just lent back; its data must not be read afterwards.
    virtual void releaseBuffer(uint32_t frames) = 0;
};

// Reads and converts every waiting packet, publishing each non-empty result when `clients` is
// above 0. A refused size query or buffer ends this drain. Returns the number of packets read.
size_t drainAudio(LoopbackCapture& cap, PacketConverter& conv, Hub& hub, const std::atomic<int32_t>& clients);

// Drains every `period` until `stop` closes (never, without one).
void captureAudio(LoopbackCapture& cap, const CaptureFormat& f, Hub& hub, const std::atomic<int32_t>& clients,
                  std::chrono::milliseconds period = kAudioPoll, const DoneSignal* stop = nullptr);

// The audio task's own guard: a fault escaping `body` is logged as "audio disabled: " and the
// fault, and the task ends; the rest of the host runs on.
void audioGuard(const std::function<void()>& body);

// The system-audio task: sets up the loopback capture of the default playback device (each
// failed step logged with its HRESULT) and then captures for the life of the process onto the
// aux hub. Returns only when set-up fails. Windows only.
void audioLoop();

}  // namespace zc
