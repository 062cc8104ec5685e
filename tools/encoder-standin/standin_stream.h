// What the stand-in encoder runtimes put out for one picture: H.264 is really encoded (every
// macroblock uncompressed, see h264_pcm.h) so a decoder shows the picture that was handed in;
// HEVC plays a short clip recorded at build time, because what tests need from HEVC is the
// shape of the stream (delimiters, parameter sets in front of an IDR, picture types), not the
// picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/encoder-standin/h264_pcm.h"

namespace zc::encstandin {

enum class Codec { H264, HEVC };
enum class PictureType { IDR, I, P };

struct EncodedPicture {
    std::vector<uint8_t> bytes;  // one Annex-B access unit, delimiter first
    PictureType type = PictureType::IDR;
};

class StandinStream {
public:
    explicit StandinStream(Codec codec) : codec_(codec) {}
    // The first picture and every forced one are IDR pictures with the parameter sets in
    // front. H.264: the others are non-IDR intra pictures of `picture`. HEVC: the others are
    // the clip's P pictures in order; when the clip runs out it starts again with its IDR.
    EncodedPicture encode(const RgbPicture& picture, bool forceIdr);
    Codec codec() const { return codec_; }

private:
    Codec codec_;
    PcmH264Writer h264_;
    size_t next_ = 0;
};

// Cuts an Annex-B stream into access units, each starting at an access unit delimiter
// (`audType`: 9 for H.264, 35 for HEVC).
std::vector<std::vector<uint8_t>> splitAccessUnits(const uint8_t* data, size_t size, bool hevc);

// The build-time HEVC clip, cut into access units: an IDR with VPS, SPS and PPS, then P pictures.
const std::vector<std::vector<uint8_t>>& hevcClip();

}  // namespace zc::encstandin
