#include "host/audio/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zc {

namespace {

inline float readF32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

inline float readS16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return float(v) * (1.0f / 32768.0f);
}

// Clamped and truncated toward zero, as the viewer expects; a NaN from a broken source is
// silence rather than an undefined conversion. Written so that the compiler can vectorise it.
inline int16_t toS16(float v) {
    v = v == v ? v : 0.0f;
    v = std::min(std::max(v, -1.0f), 1.0f);
    return int16_t(v * 32767.0f);
}

inline void putSample(uint8_t* at, float v) {
    const int16_t s = toS16(v);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &s, 2);
    } else {
        at[0] = uint8_t(uint16_t(s));
        at[1] = uint8_t(uint16_t(s) >> 8);
    }
}

template <float (*Read)(const uint8_t*), size_t Size>
void fill(const uint8_t* data, uint32_t n, uint32_t channels, float* out) {
    const size_t frameBytes = size_t(channels) * Size;
    const size_t right = channels > 1 ? Size : 0;
    for (uint32_t i = 0; i < n; ++i, data += frameBytes) {
        out[2 * size_t(i)] = Read(data);
        out[2 * size_t(i) + 1] = Read(data + right);
    }
}

}  // namespace

void toStereoFloat(const uint8_t* data, uint32_t n, const CaptureFormat& f, bool silent, float* out) {
    const bool readable = data && !silent && f.channels > 0 && (f.bits == 32 || f.bits == 16);
    if (!readable) {
        std::memset(out, 0, size_t(n) * 2 * sizeof(float));
        return;
    }
    if (f.bits == 32 && f.channels == 2) {
        std::memcpy(out, data, size_t(n) * 2 * sizeof(float));
    } else if (f.bits == 32) {
        fill<readF32, 4>(data, n, f.channels, out);
    } else {
        fill<readS16, 2>(data, n, f.channels, out);
    }
}

size_t Resampler::maxOut(uint32_t n, uint32_t rate) const {
    if (rate == 0 || pos_ >= double(n)) return 0;
    const double step = double(rate) / double(kOutRate);
    // One more than the exact count covers the rounding of the running position.
    return size_t(std::floor((double(n) - pos_) / step)) + 2;
}

size_t Resampler::run(const float* in, uint32_t n, uint32_t rate, uint8_t* out) {
    const double step = double(rate) / double(kOutRate);
    const double end = double(n);
    double p = pos_;
    size_t k = 0;
    if (rate == kOutRate && p == 0) {
        // Frame for frame: the position stays 0.
        for (size_t i = 0; i < size_t(n) * 2; ++i) putSample(out + 2 * i, in[i]);
        return n;
    }
    if (rate == kOutRate) {
        for (; p < end; p += step, ++k) {
            const size_t F = size_t(p);
            putSample(out + 4 * k, in[2 * F]);
            putSample(out + 4 * k + 2, in[2 * F + 1]);
        }
    } else {
        for (; p < end; p += step, ++k) {
            const size_t F = size_t(p);
            const size_t P = F ? F - 1 : 0;
            const float t = float(p - double(F));
            const float u = 1.0f - t;
            putSample(out + 4 * k, in[2 * P] * u + in[2 * F] * t);
            putSample(out + 4 * k + 2, in[2 * P + 1] * u + in[2 * F + 1] * t);
        }
    }
    pos_ = p - end;
    return k;
}

SharedBytes PacketConverter::convert(const uint8_t* data, uint32_t n, uint32_t flags) {
    if (f_.rate == 0) throw std::invalid_argument("capture format reports 0 Hz");
    stereo_.resize(size_t(n) * 2);
    toStereoFloat(data, n, f_, (flags & kPacketSilent) != 0, stereo_.data());
    const size_t cap = rs_.maxOut(n, f_.rate);
    auto msg = std::make_shared<Bytes>(5 + 4 * cap);
    const size_t k = rs_.run(stereo_.data(), n, f_.rate, msg->data() + 5);
    if (k == 0) return nullptr;
    msg->resize(5 + 4 * k);
    (*msg)[0] = 'A';
    const uint32_t len = uint32_t(4 * k);
    for (int i = 0; i < 4; ++i) (*msg)[1 + i] = uint8_t(len >> (24 - 8 * i));
    return msg;
}

}  // namespace zc
