// The headset microphone on the PC: 'a' messages (48 kHz mono 16-bit PCM) played into a
// virtual audio cable the user has installed, whose recording side other programs then use
// as a microphone. The sound waiting in the device is kept short: when the headset's sound
// comes in a burst after a stall, the oldest waiting sound is dropped, never the delay kept.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "host/audio/wave_out.h"

namespace zc {

inline constexpr size_t kMicSlots = 24;
inline constexpr size_t kMicSlotBytes = 4800;  // 50 ms
// At most this much sound (100 ms) waits in the device beside the payload being queued.
inline constexpr size_t kMicBacklogBytes = 9600;
inline constexpr size_t kMicBytesPerMs = 96;

// The device to play into among `names` (in device index order, as the system lists them: cut
// to 31 units), or -1 when none. The cables by name come first ("cable input", "voicemeeter
// input", "voicemeeter aux input"), then the generic patterns ("virtual", "vac"), which never
// take a device whose name begins "Speakers (" or "Headphones (" (virtual speakers no program
// records from). The first pattern that any device matches wins, and within a pattern the
// lowest index; case is ignored. The device named `captured` (system sound's source, whole or
// cut) is never chosen: the headset would hear its own voice.
int findCableDevice(const std::vector<std::u16string>& names, std::u16string_view captured = {});

class Microphone {
public:
    // `captured` names the device system sound is captured from at the time (empty for none).
    explicit Microphone(WaveOut& out, std::function<std::u16string()> captured = {})
        : out_(out), captured_(std::move(captured)) {}
    ~Microphone() { close(); }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // The index of the output device to play into, or -1 when there is none.
    int findDevice();
    // Plays one 'a' payload. The first call after a close opens the device (logging why when it
    // cannot); a failed open is not retried before the next close. The payload goes out in slots
    // of at most 4800 bytes (a final odd byte ignored). When more than kMicBacklogBytes are still
    // waiting in the device, or too few slots are free for the payload, the oldest waiting slots
    // are dropped first, so at most kMicBacklogBytes plus this payload wait afterwards.
    void play(const uint8_t* pcm, size_t n);
    // Stops and closes the device; the next play opens it afresh with new buffers. Buffers are
    // given up only once the device has let go of them.
    void close();
    // Milliseconds of sound dropped since start, for the diagnostics line.
    uint64_t droppedMs() const { return dropped_.load() / kMicBytesPerMs; }
    // Bytes waiting in the device now.
    size_t queuedBytes();

private:
    struct Slot {
        waveHdr hdr;
        std::unique_ptr<uint8_t[]> buf;
    };
    using Ring = std::array<Slot, kMicSlots>;

    int findLocked();
    bool openLocked();
    size_t queuedLocked();
    void makeRoomLocked(size_t slotsNeeded);

    WaveOut& out_;
    std::function<std::u16string()> captured_;
    std::atomic<uint64_t> dropped_{0};  // bytes
    std::mutex lock_;  // micLock: everything below
    bool tried_ = false;
    bool ready_ = false;
    bool open_ = false;
    std::unique_ptr<Ring> ring_;
    size_t next_ = 0;
    // Rings a device would not release; kept so that it never plays freed memory.
    std::vector<std::unique_ptr<Ring>> retired_;
};

// Sound waiting for a device that takes it only as it has room for it (the Linux host plays
// into its own microphone this way), oldest first, so that the same bound as the cable's ring
// can drop the oldest. Holds at most kCapacity bytes and never allocates after construction.
class PcmBacklog {
public:
    static constexpr size_t kCapacity = 1 << 17;
    PcmBacklog() : buf_(std::make_unique<uint8_t[]>(kCapacity)) {}

    // Adds one payload (a final odd byte ignored) while the device still holds `inDevice` bytes.
    // When more than kMicBacklogBytes plus this payload would then wait here and in the device
    // together, the oldest bytes held here are dropped until no more do, or until only the
    // payload is left here. Of a payload longer than kCapacity only its last kCapacity bytes
    // are kept.
    void push(const uint8_t* pcm, size_t n, size_t inDevice);
    // The oldest waiting bytes that lie in one piece (the rest follows after take()).
    std::pair<const uint8_t*, size_t> front() const;
    // Removes the `n` oldest bytes (at most size()).
    void take(size_t n);
    size_t size() const { return size_; }
    void clear() { head_ = size_ = 0; }
    // Bytes dropped since construction.
    uint64_t droppedBytes() const { return dropped_; }

private:
    std::unique_ptr<uint8_t[]> buf_;
    size_t head_ = 0;  // index of the oldest byte
    size_t size_ = 0;
    uint64_t dropped_ = 0;
};

// The process-wide microphone, as the viewer link calls it: a virtual audio cable on Windows,
// the host's own "Zephyrcast Microphone" source on Linux.
int micFindDevice();
void micPlay(const Bytes& pcm);
void micClose();
uint64_t micDroppedMs();

}  // namespace zc
