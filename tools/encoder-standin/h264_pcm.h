// A minimal H.264 encoder for the stand-in encoder runtimes: every macroblock is sent uncoded
// (I_PCM), so any conforming decoder reproduces the picture exactly up to the RGB to YCbCr
// 4:2:0 conversion (BT.709, limited range, signalled in the stream). Pictures are large (1.5
// bytes per pixel) and that is the point: no prediction, no transform, no rounding to argue
// about when a test compares decoded pixels with what was rendered.
//
// Output is one Annex-B access unit per picture: an access unit delimiter, then for an IDR
// picture the sequence and picture parameter sets, then one slice. A picture is IDR when asked
// for, and the first picture of a stream always is (a decoder cannot start anywhere else);
// every other picture is a non-IDR intra picture, decodable on its own once the parameter sets
// are known.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc::encstandin {

enum class ByteOrder { BGRA, RGBA };

struct RgbPicture {
    const uint8_t* pixels = nullptr;  // 4 bytes per pixel, rows `pitch` bytes apart
    size_t pitch = 0;
    int width = 0;
    int height = 0;
    ByteOrder order = ByteOrder::BGRA;
};

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool idr = false;
};

class PcmH264Writer {
public:
    // Encodes one picture. Width and height must be 1..16384; a change of size starts a new
    // stream (an IDR with new parameter sets).
    AccessUnit encode(const RgbPicture& picture, bool forceIdr);

private:
    int width_ = 0;
    int height_ = 0;
    unsigned frameNum_ = 0;
    unsigned idrPicId_ = 0;
    bool started_ = false;
};

// Adds emulation-prevention bytes to a raw byte sequence payload and prefixes a 4-byte start
// code and the NAL header byte. Exposed for tests.
void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp);

}  // namespace zc::encstandin
