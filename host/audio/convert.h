// System sound conversion: whatever the playback device mixes in becomes 48 kHz stereo signed
// 16-bit little-endian PCM, one packet at a time, ready to go to the viewers as an 'A' message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace zc {

inline constexpr uint32_t kOutRate = 48000;
// Set on a captured packet the system marks as silence; its data is not to be read.
inline constexpr uint32_t kPacketSilent = 0x2;

// The device's shared-mode mix format; the format tag is not looked at.
struct CaptureFormat {
    uint32_t rate = 0;       // frames per second
    uint16_t channels = 0;
    uint16_t bits = 0;       // 32 is read as float, 16 as signed integer, anything else as silence
};

// Fills out[0 .. 2n) with n interleaved left/right float frames from `data` (n frames of the
// format). Left comes from channel 0, right from channel 1, or channel 0 again for a mono
// source; further channels are not mixed in. A null `data`, a silent packet, a sample size
// other than 16 or 32 bits, or a format without channels give zeros.
void toStereoFloat(const uint8_t* data, uint32_t n, const CaptureFormat& f, bool silent, float* out);

// Linear resampling to 48 kHz with a fractional position carried from packet to packet. Within
// a packet each output frame is interpolated between the input frame before the position and
// the one at it (the first frames against frame 0 of the same packet); only the position is
// carried, never samples. At 48 kHz input frames pass through unchanged.
class Resampler {
public:
    // At most how many frames run() writes for an n-frame packet at `rate` from the current
    // position.
    size_t maxOut(uint32_t n, uint32_t rate) const;
    // Converts n stereo float frames at `rate` (not 0) into 16-bit stereo frames at `out`
    // (room for maxOut frames, little-endian left then right): each sample clamped to -1..1
    // and truncated from value x 32767. Returns the number of frames written.
    size_t run(const float* stereo, uint32_t n, uint32_t rate, uint8_t* out);
    double position() const { return pos_; }

private:
    double pos_ = 0;
};

// One captured packet to one 'A' message: the stereo float pass, then the resampler. Keeps its
// float buffer between packets; each message is a fresh block. Null when the packet yields no
// output frame. Throws std::invalid_argument for a rate of 0, which could never advance.
class PacketConverter {
public:
    explicit PacketConverter(const CaptureFormat& f) : f_(f) {}
    SharedBytes convert(const uint8_t* data, uint32_t n, uint32_t flags);
    const Resampler& resampler() const { return rs_; }

private:
    CaptureFormat f_;
    Resampler rs_;
    std::vector<float> stereo_;
};

}  // namespace zc
