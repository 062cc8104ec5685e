// The uncompressed H.264 writer is checked against a real decoder: Debian's ffmpeg decodes what
// it wrote and the pixels must come back within the rounding of the YCbCr conversion.
#include "tools/encoder-standin/h264_pcm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "tools/encoder-standin/ffmpeg_decode_test.h"
#include "tools/encoder-standin/nal_types.h"

namespace zc::encstandin {
namespace {

// 8-bit YCbCr keeps RGB to within a few steps; more than this is a wrong matrix, range or order.
constexpr int kTolerance = 4;

// One pixel's colour as the test generates and compares it, independent of the byte order the
// writer is fed.
struct Rgb {
    uint8_t r, g, b;
};

// A picture whose colour is constant on each 2x2 block, so 4:2:0 subsampling loses nothing
// and every difference after decoding is conversion rounding.
std::vector<Rgb> blockPicture(int w, int h, unsigned seed) {
    // The seed makes each picture fixed from run to run; the caller varies it per frame so that
    // consecutive pictures differ.
    std::mt19937 rng(seed);
    std::vector<Rgb> px(size_t(w) * h);
    for (int y = 0; y < h; y += 2) {
        for (int x = 0; x < w; x += 2) {
            // Three draws per 2x2 block, one per channel, each truncated to a byte.
            Rgb c{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            for (int k = 0; k < 4; ++k) {
                // k walks the block's four pixels: bit 0 is the column offset and bit 1 the row
                // offset, so k=3 is (x+1, y+1). The bound check keeps a block that hangs past an
                // odd last row or column inside the picture.
                const int xx = x + (k & 1), yy = y + (k >> 1);
                if (xx < w && yy < h) px[size_t(yy) * w + xx] = c;
            }
        }
    }
    return px;
}

std::vector<uint8_t> pack(const std::vector<Rgb>& px, int w, int h, ByteOrder order, size_t pitch) {
    // Bytes past each row's 4*w are filled with 0xEE, so a writer that read them as pixels would
    // show up as a colour error.
    std::vector<uint8_t> out(pitch * h, 0xEE);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb& c = px[size_t(y) * w + x];
            uint8_t* p = &out[y * pitch + x * 4];
            // BGRA puts blue first and red third, RGBA the reverse; green is second in both.
            p[0] = order == ByteOrder::BGRA ? c.b : c.r;
            p[1] = c.g;
            p[2] = order == ByteOrder::BGRA ? c.r : c.b;
            p[3] = 0xFF;
        }
    }
    return out;
}

struct SizeCase {
    int width, height;
    ByteOrder order;
};

TEST(PcmH264, DecodesToTheSamePicturesInEveryFrame) {
    // The sizes include widths and heights that don't fill whole 16-pixel macroblocks (34x18,
    // 130x66) and a picture only two rows high, and both byte orders appear.
    const SizeCase cases[] = {
        {16, 16, ByteOrder::BGRA},  {48, 32, ByteOrder::RGBA},  {34, 18, ByteOrder::BGRA},
        {130, 66, ByteOrder::RGBA}, {64, 2, ByteOrder::BGRA},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PcmH264Writer writer;
        // IDR (first), I, forced IDR, I, I: a new picture each time.
        const bool force[] = {false, false, true, false, false};
        std::vector<uint8_t> stream;
        std::vector<std::vector<Rgb>> pictures;
        for (size_t f = 0; f < std::size(force); ++f) {
            pictures.push_back(blockPicture(c.width, c.height, unsigned(f * 7 + c.width)));
            // With 12 extra bytes per row, a 34-pixel row holds 136 bytes of pixels in a 148-byte
            // stride.
            const size_t pitch = size_t(c.width) * 4 + 12;  // rows are not packed on a GPU either
            const auto bytes = pack(pictures.back(), c.width, c.height, c.order, pitch);
            const AccessUnit au = writer.encode({bytes.data(), pitch, c.width, c.height, c.order}, force[f]);
            // A writer's first picture is IDR whether or not it was forced; after that, only
            // forced pictures are.
            const bool idr = f == 0 || force[f];
            EXPECT_EQ(au.idr, idr) << "frame " << f;
            // Types 9, 7, 8 and 5 are the delimiter, SPS, PPS and IDR slice. A non-IDR picture
            // carries only the delimiter and a type 1 slice.
            EXPECT_EQ(nalTypes(au.bytes, false), idr ? std::vector<int>({9, 7, 8, 5}) : std::vector<int>({9, 1}))
                << "frame " << f;
            // All access units go into one stream, so the decoder sees them in order, as a
            // client's decoder would.
            stream.insert(stream.end(), au.bytes.begin(), au.bytes.end());
        }
        const Decoded d = ffmpegDecode(stream, "h264");
        const size_t frameBytes = size_t(c.width) * c.height * 3;
        // Decoded output is packed 3-byte RGB with frames back to back: five 16x16 frames make
        // 3840 bytes.
        ASSERT_EQ(d.rgb.size(), frameBytes * std::size(force));
        for (size_t f = 0; f < std::size(force); ++f) {
            int worst = 0;
            for (int i = 0; i < c.width * c.height; ++i) {
                const Rgb& want = pictures[f][i];
                const uint8_t* got = &d.rgb[f * frameBytes + size_t(i) * 3];
                // Only the worst channel error in the frame is compared, so a single bad pixel
                // fails that frame.
                worst = std::max({worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g),
                                  std::abs(got[2] - want.b)});
            }
            EXPECT_LE(worst, kTolerance) << "frame " << f;
        }
    }
}

TEST(PcmH264, OnlyIdrPicturesAreKeyFramesToTheDecoder) {
    PcmH264Writer writer;
    // A pitch of 128 is exactly 32*4, so the rows here are packed, unlike in the first test.
    const auto px = pack(blockPicture(32, 32, 1), 32, 32, ByteOrder::BGRA, 128);
    std::vector<uint8_t> stream;
    // The same picture is encoded four times and only the third is forced, so the expected key
    // flags are 1, 0, 1, 0.
    for (bool f : {false, false, true, false}) {
        const AccessUnit au = writer.encode({px.data(), 128, 32, 32, ByteOrder::BGRA}, f);
        stream.insert(stream.end(), au.bytes.begin(), au.bytes.end());
    }
    const Decoded d = ffmpegDecode(stream, "h264", "showinfo");
    EXPECT_EQ(keyFlags(d.log), std::vector<int>({1, 0, 1, 0})) << d.log;
    // Any error text in the decoder log fails the test, even when the flags are right.
    EXPECT_EQ(d.log.find("error"), std::string::npos) << d.log;
}

TEST(PcmH264, SizeChangeStartsANewStream) {
    PcmH264Writer writer;
    const auto a = pack(blockPicture(32, 16, 2), 32, 16, ByteOrder::RGBA, 128);
    EXPECT_TRUE(writer.encode({a.data(), 128, 32, 16, ByteOrder::RGBA}, false).idr);
    EXPECT_FALSE(writer.encode({a.data(), 128, 32, 16, ByteOrder::RGBA}, false).idr);
    // A change of width alone starts a new stream. With a pitch of 128, the 16-pixel picture reads
    // the left half of each row of a.
    EXPECT_TRUE(writer.encode({a.data(), 128, 16, 16, ByteOrder::RGBA}, false).idr);
    // A 16-byte pitch can't hold 32 pixels of 4 bytes, so encode throws instead of encoding.
    EXPECT_THROW(writer.encode({a.data(), 16, 32, 16, ByteOrder::RGBA}, false), std::invalid_argument);
}

TEST(PcmH264, PayloadBytesNeverFormAStartCode) {
    const struct {
        std::vector<uint8_t> rbsp, nal;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 3, 0}},
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}},
        {{0, 0, 4, 0, 0}, {0, 0, 4, 0, 0}},
        {{0, 5, 0, 0, 0, 0}, {0, 5, 0, 0, 3, 0, 0}},
        {{1, 0, 0, 2, 9, 0, 0, 0, 5}, {1, 0, 0, 3, 2, 9, 0, 0, 3, 0, 5}},
        {{7, 7, 0, 0, 0x80}, {7, 7, 0, 0, 0x80}},
    };
    // Each case pairs a payload with the bytes expected after the header. A 03 goes after each
    // pair of zeros followed by a byte of 0 to 3, and the zero count restarts after it
    // ({0,0,3,0,0,2}). A larger byte needs no 03 ({0,0,4}), and a trailing pair of zeros is left
    // as it is.
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        appendNal(out, 0x41, c.rbsp);
        // A 4-byte start code, then the header byte unchanged; only the payload is escaped.
        std::vector<uint8_t> want{0, 0, 0, 1, 0x41};
        want.insert(want.end(), c.nal.begin(), c.nal.end());
        EXPECT_EQ(out, want);
    }
}

}  // namespace
}  // namespace zc::encstandin
