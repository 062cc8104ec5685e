// The headset microphone on the PC: 'a' messages (48 kHz mono 16-bit PCM) played into a
// virtual audio cable the user has installed, whose recording side other programs then use
// as a microphone. Sound that finds every buffer still playing is dropped, never delayed.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "host/audio/wave_out.h"

namespace zc {

inline constexpr size_t kMicSlots = 24;
inline constexpr size_t kMicSlotBytes = 4800;  // 50 ms

// The device to play into among `names` (in device index order): the first name pattern that
// any device matches wins, and within a pattern the lowest index; case is ignored. -1 when none.
int findCableDevice(const std::vector<std::u16string>& names);

class Microphone {
public:
    explicit Microphone(WaveOut& out) : out_(out) {}
    ~Microphone() { close(); }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // The index of the output device to play into, or -1 when there is none.
    int findDevice();
    // Plays one 'a' payload. The first call after a close opens the device (logging why when it
    // cannot); a failed open is not retried before the next close. Whole 4800-byte slots are
    // queued while free slots last; the rest is dropped, and a final odd byte ignored.
    void play(const uint8_t* pcm, size_t n);
    // Stops and closes the device; the next play opens it afresh with new buffers. Buffers are
    // given up only once the device has let go of them.
    void close();

private:
    struct Slot {
        waveHdr hdr;
        std::unique_ptr<uint8_t[]> buf;
    };
    using Ring = std::array<Slot, kMicSlots>;

    int findLocked();
    bool openLocked();

    WaveOut& out_;
    std::mutex lock_;  // micLock: everything below
    bool tried_ = false;
    bool ready_ = false;
    bool open_ = false;
    std::unique_ptr<Ring> ring_;
    size_t next_ = 0;
    // Rings a device would not release; kept so that it never plays freed memory.
    std::vector<std::unique_ptr<Ring>> retired_;
};

// The process-wide microphone over systemWaveOut(), as the viewer link calls it.
int micFindDevice();
void micPlay(const Bytes& pcm);
void micClose();

}  // namespace zc
