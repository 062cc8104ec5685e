#include "tools/encoder-standin/standin_stream.h"

#include <stdexcept>

namespace zc::encstandin {

extern const uint8_t kHevcClip[];
extern const size_t kHevcClipSize;

std::vector<std::vector<uint8_t>> splitAccessUnits(const uint8_t* data, size_t size, bool hevc) {
    std::vector<std::vector<uint8_t>> units;
    size_t start = size;  // no unit open yet
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        // For HEVC the NAL type sits in bits 1-6 of the first header byte, and for H.264 in its
        // low 5 bits; 35 and 9 are the delimiter types.
        const int type = hevc ? (data[i + 3] >> 1) & 0x3F : data[i + 3] & 0x1F;
        if (type == (hevc ? 35 : 9)) {
            const size_t at = i > 0 && data[i - 1] == 0 ? i - 1 : i;  // keep a 4-byte start code whole
            if (start < at) units.emplace_back(data + start, data + at);
            start = at;
        }
        i += 2;
    }
    // Bytes before the first delimiter are dropped, because start stays at size until a delimiter
    // is seen.
    if (start < size) units.emplace_back(data + start, data + size);
    return units;
}

const std::vector<std::vector<uint8_t>>& hevcClip() {
    static const std::vector<std::vector<uint8_t>> units = [] {
        auto u = splitAccessUnits(kHevcClip, kHevcClipSize, true);
        if (u.size() < 2) throw std::runtime_error("the HEVC clip has no P pictures");
        return u;
    }();
    return units;
}

EncodedPicture StandinStream::encode(const RgbPicture& picture, bool forceIdr) {
    EncodedPicture out;
    if (codec_ == Codec::H264) {
        AccessUnit au = h264_.encode(picture, forceIdr);
        out.bytes = std::move(au.bytes);
        out.type = au.idr ? PictureType::IDR : PictureType::I;
        return out;
    }
    const auto& clip = hevcClip();
    // Wraps back to the clip's IDR when the picture is forced, when it is the first, or after the
    // last clip unit.
    if (forceIdr || next_ == 0 || next_ >= clip.size()) next_ = 0;
    out.bytes = clip[next_];
    out.type = next_ == 0 ? PictureType::IDR : PictureType::P;
    ++next_;
    return out;
}

}  // namespace zc::encstandin
