// The stand-ins' stream for each codec: forced and first pictures are IDR with parameter sets,
// the rest are not, the reported type says which, and a decoder takes the whole sequence.
#include "tools/encoder-standin/standin_stream.h"

#include <gtest/gtest.h>

#include "tools/encoder-standin/ffmpeg_decode_test.h"
#include "tools/encoder-standin/nal_types.h"

namespace zc::encstandin {
namespace {

TEST(StandinStream, ClipIsAnIdrWithParameterSetsThenPPictures) {
    const auto& clip = hevcClip();
    ASSERT_GE(clip.size(), 30u);
    // Type 35 is the delimiter and 32, 33, 34 are VPS, SPS and PPS, followed by one slice of type
    // 20.
    EXPECT_EQ(nalTypes(clip[0], true), std::vector<int>({35, 32, 33, 34, 20}));
    for (size_t i = 1; i < clip.size(); ++i) EXPECT_EQ(nalTypes(clip[i], true), std::vector<int>({35, 1})) << i;
    // Each unit keeps its 4-byte start code, since the split steps back over a zero that comes
    // before 00 00 01.
    for (const auto& au : clip) EXPECT_EQ(std::vector<uint8_t>(au.begin(), au.begin() + 4), std::vector<uint8_t>({0, 0, 0, 1}));
}

TEST(StandinStream, SplitKeepsEveryByteAndCutsAtDelimiters) {
    // Two H.264 units: a delimiter with a 4-byte start code and a 0x65 slice (bytes 0-10), then a
    // delimiter with a 3-byte start code and a 0x41 slice (bytes 11-20).
    const std::vector<uint8_t> s{0, 0, 0, 1, 9, 0x10, 0, 0, 1, 0x65, 7, 0, 0, 1, 9, 0x10, 0, 0, 1, 0x41, 8};
    const auto units = splitAccessUnits(s.data(), s.size(), false);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], std::vector<uint8_t>(s.begin(), s.begin() + 11));
    EXPECT_EQ(units[1], std::vector<uint8_t>(s.begin() + 11, s.end()));
}

TEST(StandinStream, PictureTypesFollowForcingAndTheDecoderAgrees) {
    std::vector<uint8_t> px(64 * 32 * 4, 0x80);
    const RgbPicture pic{px.data(), 64 * 4, 64, 32, ByteOrder::BGRA};
    const struct {
        Codec codec;
        const char* format;
        PictureType later;  // what an unforced picture after the first is
    } codecs[] = {{Codec::H264, "h264", PictureType::I}, {Codec::HEVC, "hevc", PictureType::P}};
    for (const auto& c : codecs) {
        SCOPED_TRACE(c.format);
        StandinStream s(c.codec);
        // Pictures 0 and 3 must be IDR, the first by position and the fourth by force; the others
        // take c.later.
        const bool force[] = {false, false, false, true, false};
        std::vector<uint8_t> stream;
        std::vector<int> wantKeys;
        for (size_t i = 0; i < std::size(force); ++i) {
            const EncodedPicture p = s.encode(pic, force[i]);
            const bool idr = i == 0 || force[i];
            EXPECT_EQ(p.type, idr ? PictureType::IDR : c.later) << i;
            const auto types = nalTypes(p.bytes, c.codec == Codec::HEVC);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(types[0], c.codec == Codec::HEVC ? 35 : 9) << i;
            EXPECT_EQ(types.size() > 2, idr) << i;  // parameter sets only in front of an IDR
            wantKeys.push_back(idr);
            stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
        }
        const Decoded d = ffmpegDecode(stream, c.format, "showinfo");
        EXPECT_EQ(keyFlags(d.log), wantKeys) << d.log;
        // "rror" catches both "Error" and "error" in the decoder log.
        EXPECT_EQ(d.log.find("rror"), std::string::npos) << d.log;
    }
}

TEST(StandinStream, ClipStartsOverWithItsIdrWhenItRunsOut) {
    // The HEVC path ignores the pixels, so a zeroed 16x16 RGBA picture with a 64-byte stride is
    // enough.
    std::vector<uint8_t> px(16 * 16 * 4);
    StandinStream s(Codec::HEVC);
    const size_t n = hevcClip().size();
    for (size_t i = 0; i < n; ++i) s.encode({px.data(), 64, 16, 16, ByteOrder::RGBA}, false);
    // After n encodes every clip unit has been used once, so next_ equals n and wraps to the IDR;
    // the encode after that gives clip[1], a P picture.
    EXPECT_EQ(s.encode({px.data(), 64, 16, 16, ByteOrder::RGBA}, false).type, PictureType::IDR);
    EXPECT_EQ(s.encode({px.data(), 64, 16, 16, ByteOrder::RGBA}, false).type, PictureType::P);
}

}  // namespace
}  // namespace zc::encstandin
