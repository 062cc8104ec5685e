// Loopback capture: what a playback device is playing, read back packet by packet. Windows has
// the real backend (system_audio_win.cpp); tests feed scripted packets and devices.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/queue.h"
#include "host/audio/convert.h"

namespace zc {

// One packet the capture lends out until releaseBuffer.
struct LoopbackPacket {
    const uint8_t* data = nullptr;  // may be null
    uint32_t frames = 0;
    uint32_t flags = 0;             // kPacketSilent
};

// A capture call's answer. `code` is 0 when the call succeeded, else the system's own code
// (kept for the log). `lost` says the device behind the capture is gone or was reconfigured:
// every later call on this capture fails too, and only a capture opened afresh brings sound
// back. A refusal that is not `lost` ends one drain only.
struct CaptureStatus {
    uint32_t code = 0;
    bool lost = false;
    bool ok() const { return code == 0; }
};

// A started shared-mode loopback capture of one playback device. Used by one thread only;
// destroying it stops the capture and gives every system object back.
class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // Frames in the next waiting packet (0 when none is waiting); `frames` is left alone on failure.
    virtual CaptureStatus nextPacketSize(uint32_t& frames) = 0;
    // Lends out the next waiting packet; nothing is lent when the call fails.
    virtual CaptureStatus getBuffer(LoopbackPacket& packet) = 0;
    // Gives the packet just lent back; its data must not be read afterwards.
    virtual void releaseBuffer(uint32_t frames) = 0;
};

// What an open capture records from.
struct LoopbackInfo {
    CaptureFormat format;
    std::u16string device;  // the playback device's name as the system shows it to the user
};

// Why an open failed: the set-up step's words ("no default output") and the system's code.
struct OpenFailure {
    std::string what;
    uint32_t code = 0;
};

// Opens captures of whichever playback device is the default at the time. Used by one thread
// only, apart from the system's own notifications that defaultChanged reports.
class LoopbackSource {
public:
    virtual ~LoopbackSource() = default;
    // Opens and starts a loopback capture of the current default playback device. Null when a
    // step fails, with `why` filled in; `info` describes the capture otherwise. Any capture
    // opened earlier must have been destroyed first.
    virtual std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure& why) = 0;
    // True when the system has named another default playback device since the previous
    // call (each change is reported once). Never waits.
    virtual bool defaultChanged() = 0;
    // The name the user sees for the current default playback device, found without opening a
    // capture (nothing is recorded); empty when there is none or the source cannot tell.
    virtual std::u16string defaultName() { return {}; }
    // Waits before the next capture cycle, and returns as soon as `wake` is poked or `limit` has
    // passed (no limit: only a poke ends the wait); true when `stop` (may be null) has closed.
    // The loop has `stop` poke `wake`, and so does the link when a viewer comes, and a source
    // whose system tells it of a new default device as it happens. The loop asks for a limit
    // while a capture is open (its poll) or a reopen is due; with nothing open and nobody
    // listening it asks for none, so an idle host does not wake for sound. A source that hears
    // of packets as they arrive may also return once the open capture has one waiting. This one
    // cannot tell, as the system's loopback must be polled.
    virtual bool awaitPackets(std::optional<std::chrono::milliseconds> limit, Wake& wake, const DoneSignal* stop);
};

}  // namespace zc
