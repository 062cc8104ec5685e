// Waveform audio output, the system's way of playing PCM into a device by handing it buffers.
// The microphone path plays into a virtual audio cable through this seam; Windows has the
// real one (wave_out_win.cpp), tests a recording one.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace zc {

// A buffer header exactly as the system keeps it (48 bytes). The device owns a queued header
// and its buffer until it sets kWaveDone in Flags, which it does from its own thread.
struct waveHdr {
    uint8_t* Data = nullptr;
    uint32_t BufferLength = 0;
    uint32_t BytesRecorded = 0;
    uintptr_t User = 0;
    uint32_t Flags = 0;
    uint32_t Loops = 0;
    waveHdr* Next = nullptr;
    uintptr_t Reserved = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(waveHdr) == 48, "the system's wave header is 48 bytes");

inline constexpr uint32_t kWaveDone = 0x1;      // the device has finished with the buffer
inline constexpr uint32_t kWavePrepared = 0x2;  // set by prepare, cleared by unprepare
inline constexpr uint32_t kWaveStillPlaying = 33;  // result: a header is still queued

// Flags read and written while the device may be writing them from its own thread.
inline uint32_t waveFlags(waveHdr& h) { return std::atomic_ref<uint32_t>(h.Flags).load(std::memory_order_acquire); }
inline void setWaveFlags(waveHdr& h, uint32_t f) { std::atomic_ref<uint32_t>(h.Flags).store(f, std::memory_order_release); }

// One output device at a time. The methods are called under the caller's lock, never at once.
class WaveOut {
public:
    virtual ~WaveOut() = default;
    // The number of output devices the system has now.
    virtual uint32_t deviceCount() = 0;
    // The name of device `index` as the system reports it (at most 31 UTF-16 units, up to its
    // NUL); empty when the system cannot say.
    virtual std::u16string deviceName(uint32_t index) = 0;
    // Opens device `index` for 48000 Hz mono signed 16-bit PCM, without a callback. Returns 0
    // when open, else the system's non-zero result (and nothing is open).
    virtual uint32_t open(uint32_t index) = 0;
    // Prepares a header over its buffer for the open device (sets kWavePrepared). The buffer
    // must stay where it is until unprepare has succeeded.
    virtual void prepare(waveHdr& h) = 0;
    // Queues a prepared header with kWaveDone clear; the device plays BufferLength bytes and then
    // sets kWaveDone. Returns the system's result (0 = queued).
    virtual uint32_t write(waveHdr& h) = 0;
    // Stops playback at once and marks every queued header done before returning.
    virtual void reset() = 0;
    // Releases a header from the device. Returns 0, or kWaveStillPlaying while it is queued (the
    // header then stays prepared and in the device's hands).
    virtual uint32_t unprepare(waveHdr& h) = 0;
    // Closes the open device and forgets it, whatever the answer. Returns 0, or the system's
    // result when it refused (kWaveStillPlaying while any header was queued: those buffers are
    // then still the device's to play).
    virtual uint32_t close() = 0;
};

// The process's wave output: the system's on Windows, none (no devices) elsewhere.
WaveOut& systemWaveOut();

}  // namespace zc
