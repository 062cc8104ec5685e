#include "host/audio/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace zc {
namespace {

template <class T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

struct Out {
    std::vector<int16_t> left, right;
};

// The samples of an 'A' message, checking its framing on the way.
Out samplesOf(const SharedBytes& msg) {
    Out o;
    if (!msg) return o;
    EXPECT_EQ((*msg)[0], 'A');
    const uint32_t n = getU32(msg->data() + 1);
    EXPECT_EQ(n, msg->size() - 5);
    EXPECT_EQ(n % 4, 0u);
    for (size_t i = 5; i + 3 < msg->size(); i += 4) {
        o.left.push_back(int16_t(uint16_t((*msg)[i] | (*msg)[i + 1] << 8)));
        o.right.push_back(int16_t(uint16_t((*msg)[i + 2] | (*msg)[i + 3] << 8)));
    }
    return o;
}

TEST(AudioConvert, FloatStereoAt48kPassesWithTruncationAndClamping) {
    struct Case { float in; int16_t out; } cases[] = {
        {0.0f, 0},       {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},    {-0.5f, -16383},
        {1.5f, 32767},   {-7.0f, -32767}, {0.99999f, 32766}, {-0.00002f, 0}, {0.25f, 8191},
        {NAN, 0},        {INFINITY, 32767}, {-INFINITY, -32767},
    };
    std::vector<float> in;
    for (auto c : cases) in.push_back(c.in), in.push_back(-c.in);
    const auto bytes = raw(in);
    PacketConverter conv({48000, 2, 32});
    Out o = samplesOf(conv.convert(bytes.data(), uint32_t(std::size(cases)), 0));
    ASSERT_EQ(o.left.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_EQ(o.left[i], cases[i].out);
        EXPECT_EQ(o.right[i], std::isnan(cases[i].in) ? 0 : -cases[i].out);
    }
    EXPECT_EQ(conv.resampler().position(), 0.0);
}

TEST(AudioConvert, Mono16BitFeedsBothSides) {
    struct Case { int16_t in; int16_t out; } cases[] = {
        {-32768, -32767}, {32767, 32766}, {0, 0}, {16384, 16383}, {-16384, -16383}, {1, 0}, {-1, 0},
    };
    std::vector<int16_t> in;
    for (auto c : cases) in.push_back(c.in);
    const auto bytes = raw(in);
    PacketConverter conv({48000, 1, 16});
    Out o = samplesOf(conv.convert(bytes.data(), uint32_t(in.size()), 0));
    ASSERT_EQ(o.left.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_EQ(o.left[i], cases[i].out);
        EXPECT_EQ(o.right[i], cases[i].out);
    }
}

TEST(AudioConvert, OnlyTheFirstTwoOfManyChannelsReachTheOutput) {
    struct Case { uint16_t bits; } cases[] = {{32}, {16}};
    for (auto c : cases) {
        SCOPED_TRACE(c.bits);
        const uint32_t n = 5, ch = 6;
        std::vector<uint8_t> bytes(n * ch * c.bits / 8);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < ch; ++j) {
                // Channels 0 and 1 carry +-0.25; the others a loud 0.75 that must not leak in.
                const float v = j == 0 ? 0.25f : j == 1 ? -0.25f : 0.75f;
                uint8_t* at = bytes.data() + (i * ch + j) * c.bits / 8;
                if (c.bits == 32) std::memcpy(at, &v, 4);
                else {
                    int16_t s = int16_t(v * 32768);
                    std::memcpy(at, &s, 2);
                }
            }
        PacketConverter conv({48000, ch, c.bits});
        Out o = samplesOf(conv.convert(bytes.data(), n, 0));
        ASSERT_EQ(o.left.size(), n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(o.left[i], 8191);
            EXPECT_EQ(o.right[i], -8191);
        }
    }
}

TEST(AudioConvert, UnreadablePacketsAreSilenceOfTheNormalLength) {
    struct Case { const char* what; CaptureFormat f; uint32_t flags; bool nullData; } cases[] = {
        {"silent flag, 48 kHz float", {48000, 2, 32}, kPacketSilent, false},
        {"silent flag, 44.1 kHz float", {44100, 2, 32}, kPacketSilent | 0x1, false},
        {"24-bit samples", {48000, 2, 24}, 0, false},
        {"24-bit samples at 44.1 kHz", {44100, 2, 24}, 0, false},
        {"8-bit samples", {48000, 2, 8}, 0, false},
        {"no data", {48000, 2, 32}, 0, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = 441;
        std::vector<uint8_t> loud(n * c.f.channels * 4, 0x3f);  // 0x3f3f3f3f is 0.75 as a float
        PacketConverter conv(c.f);
        Out o = samplesOf(conv.convert(c.nullData ? nullptr : loud.data(), n, c.flags));
        const size_t want = c.f.rate == 48000 ? n : 480;
        EXPECT_NEAR(double(o.left.size()), double(want), c.f.rate == 48000 ? 0 : 1);
        for (size_t i = 0; i < o.left.size(); ++i) ASSERT_TRUE(o.left[i] == 0 && o.right[i] == 0) << i;
    }
}

TEST(AudioConvert, ResampledFrameCountsFollowTheCarriedPosition) {
    // Over many packets the output keeps to 48 kHz exactly (within one frame), which only
    // holds when the fractional position is carried from packet to packet.
    struct Case { uint32_t rate, frames; } cases[] = {{44100, 441}, {44100, 448}, {96000, 960}, {22050, 223},
                                                      {32000, 333}, {192000, 1913}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, packets of " + std::to_string(c.frames));
        std::vector<float> in(size_t(c.frames) * 2, 0.1f);
        const auto bytes = raw(in);
        PacketConverter conv({c.rate, 2, 32});
        const double perPacket = double(c.frames) * 48000.0 / c.rate;
        size_t total = 0;
        const int packets = 500;
        for (int k = 0; k < packets; ++k) {
            Out o = samplesOf(conv.convert(bytes.data(), c.frames, 0));
            ASSERT_NEAR(double(o.left.size()), perPacket, 1.0) << "packet " << k;
            total += o.left.size();
            ASSERT_GE(conv.resampler().position(), 0.0);
            ASSERT_LT(conv.resampler().position(), double(c.rate) / 48000.0);
        }
        EXPECT_NEAR(double(total), perPacket * packets, 1.0);
    }
}

TEST(AudioConvert, ResampledSineStaysInPhaseAcrossPackets) {
    // A 1 kHz sine captured at 44.1 kHz in packets of 448 frames comes out as the same sine at
    // 48 kHz, one input frame late. Only a packet's first frames, interpolated against the
    // packet's own frame 0, may stray by up to one input frame's change.
    const double rate = 44100, f = 1000, amp = 0.5;
    const uint32_t n = 448;
    PacketConverter conv({44100, 2, 32});
    size_t outIndex = 0;
    for (int k = 0; k < 60; ++k) {
        std::vector<float> in(size_t(n) * 2);
        for (uint32_t i = 0; i < n; ++i) {
            const double t = (double(k) * n + i) / rate;
            in[2 * i] = float(amp * std::sin(2 * std::numbers::pi * f * t));
            in[2 * i + 1] = float(-amp * std::sin(2 * std::numbers::pi * f * t));
        }
        const auto bytes = raw(in);
        const double startPos = conv.resampler().position();
        Out o = samplesOf(conv.convert(bytes.data(), n, 0));
        for (size_t j = 0; j < o.left.size(); ++j, ++outIndex) {
            const double inPos = double(outIndex) * rate / 48000.0;  // global input position
            const double want = amp * std::sin(2 * std::numbers::pi * f * (inPos - 1) / rate);
            const bool first = startPos + double(j) * rate / 48000.0 < 1.0;
            const double tol = first ? 0.08 : 0.002;
            ASSERT_NEAR(o.left[j] / 32767.0, want, tol) << "packet " << k << " frame " << j;
            ASSERT_NEAR(o.right[j] / 32767.0, -want, tol) << "packet " << k << " frame " << j;
        }
    }
}

TEST(AudioConvert, ZeroRateIsAFaultNotAHang) {
    std::vector<float> in(8, 0.5f);
    const auto bytes = raw(in);
    PacketConverter conv({0, 2, 32});
    EXPECT_THROW(conv.convert(bytes.data(), 4, 0), std::invalid_argument);
}

}  // namespace
}  // namespace zc
