// Present on Wine's Direct3D 11 with the encoder runtime stand-ins: swap textures made by the
// compositor seam on the driver's own device, two differently coloured eyes, the real copies,
// flush and encoder, and the frame message that reaches the host's send queue. The access units
// are written to files that decode_check.py (the next ctest step) decodes with ffmpeg.
// Only the handle side of the seam is replaced (local_handles_win_test.h); everything Present does
// with the textures goes through the real Direct3D 11 implementation.
#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tools/encoder-standin/nal_types.h"
#include "vrdriver/direct_mode.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/encoder.h"
#include "vrdriver/gpu.h"
#include "vrdriver/gpu_compositor_d3d11.h"
#include "vrdriver/gpu_d3d11.h"
#include "vrdriver/link.h"
#include "vrdriver/local_handles_win_test.h"

namespace zc::vrd {
namespace {

using Layer = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;
using SetDesc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using SwapSet = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;

// Each eye is 256x128, so the double-wide swap texture and every encoded picture are 512x128, the
// size that also appears in the expected log and failure lines.
constexpr uint32_t kEyeW = 256, kEyeH = 128;
struct Rgb {
    uint8_t r, g, b;
};
// Two clearly different colours let the decoder check tell the halves apart; both are written to
// the .expect file.
constexpr Rgb kLeft{220, 40, 30}, kRight{30, 90, 230};

// With ZC_BUILD set, the path is given the Z: drive prefix, the drive Wine maps to the host's root
// by default. Otherwise "present_out" is used, relative to the working directory; a failure to
// create the directory is ignored.
std::string outDir() {
    const char* build = std::getenv("ZC_BUILD");
    std::string dir = build ? std::string("Z:") + build + "/vrdriver/present_out" : "present_out";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// A missing file gives an empty vector, because the first getline already fails.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// "key=value" words of one record line.
std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    // Words without '=' are skipped and the value is everything after the first '=', so "a=b=c"
    // gives a → "b=c"; with a repeated key the last value wins.
    for (std::string w; in >> w;) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    // rfind(prefix, 0) can only match at position 0, so this keeps the lines that start with the
    // prefix, in their original order.
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

using test::LocalHandles;

// Fills columns [0, w/2) with `a` and the rest with `b`, in the texture's byte order.
void fillHalves(GpuTexture& t, uint32_t w, uint32_t h, bool bgra, Rgb a, Rgb b) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Rgb c = x < w / 2 ? a : b;
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Alpha is always opaque; BGRA swaps the first and third bytes, so kLeft is stored as
            // 30, 40, 220, 255.
            p[0] = bgra ? c.b : c.r, p[1] = c.g, p[2] = bgra ? c.r : c.b, p[3] = 255;
        }
    // The row pitch is w * 4 bytes; whole subresource 0 is overwritten through the shared context
    // g_ctx.
    g_ctx->UpdateSubresource(static_cast<ID3D11Texture2D*>(t.native()), 0, nullptr, px.data(), w * 4, 0);
}

Layer eye(uint64_t texture, float uMin, float uMax, bool flipped) {
    Layer l{};
    l.hTexture = texture;
    // The u range selects one half of the shared texture; flipped swaps vMin and vMax, so the
    // picture is read upside down.
    l.bounds = {uMin, flipped ? 1.f : 0.f, uMax, flipped ? 0.f : 1.f};
    // This is an identity rotation with translation (0.1, 1.5, -0.2), which the test later expects
    // back as the frame's pose.
    l.mHmdPose.m[0][0] = l.mHmdPose.m[1][1] = l.mHmdPose.m[2][2] = 1;
    l.mHmdPose.m[0][3] = 0.1f, l.mHmdPose.m[1][3] = 1.5f, l.mHmdPose.m[2][3] = -0.2f;
    return l;
}

struct Frame {
    uint8_t flags = 0;
    float pose[7] = {};
    std::vector<uint8_t> au;
};

// The layout as parsed is: 'F', then a 4-byte length counting everything after these 5 bytes, a
// flags byte at 5, seven floats at 6..33, and the access unit from 34. The 5 + 29 minimum is the
// header plus 1 flag byte and 28 pose bytes; shorter or non-'F' messages are skipped.
std::vector<Frame> queuedFrames() {
    std::vector<Frame> out;
    for (const LinkMessage& m : sendQueueSnapshot()) {
        if (m.size() < 5 + 29 || m[0] != 'F') continue;
        EXPECT_EQ(getU32(m.data() + 1), uint32_t(m.size() - 5));
        Frame f;
        f.flags = m[5];
        for (int i = 0; i < 7; ++i) f.pose[i] = getF32(m.data() + 6 + 4 * i);
        f.au.assign(m.begin() + 34, m.end());
        out.push_back(std::move(f));
    }
    return out;
}

using encstandin::nalTypes;

class Present : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The adapters are static so that they outlive the suite, because the Direct3D device
        // initialised here is used by every test.
        static D3D11Adapters adapters;
        ASSERT_EQ(initD3D(adapters), 0) << "no Direct3D 11 device";
    }
    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised test names contain '/', which would make them directory paths when used as
        // file names.
        for (char& c : name_)
            if (c == '/') c = '_';
        record_ = outDir() + "/" + name_ + ".record";
        log_ = outDir() + "/" + name_ + ".log";
        DeleteFileA(record_.c_str());
        DeleteFileA(log_.c_str());
        SetEnvironmentVariableA("ZC_ENC_RECORD", record_.c_str());
        // The log is closed first so that dlogOpen sends it to this test's file.
        dlogClose();
        ASSERT_TRUE(dlogOpen(log_));
        clearSendQueue();
        // These globals fix the expected values: encoder on, 30000 kbps, and no key frame
        // requested.
        g_encOn = true;
        g_kbps = 30000;
        g_cfgGen = 1;
        g_needKey = false;
    }
    void TearDown() override {
        dlogClose();
        clearSendQueue();
    }
    std::vector<std::string> log() {
        std::vector<std::string> out;
        // The first 13 characters of each longer line are dropped, so lines can be compared with
        // fixed expected strings.
        for (const auto& l : readLines(log_)) out.push_back(l.size() >= 13 ? l.substr(13) : l);
        return out;
    }
    std::vector<std::string> record() { return readLines(record_); }

    // One double-wide swap texture (the compositor's usual layout), left half for the left eye
    // and right half for the right; presented twice.
    void presentTwice(DirectMode& dm, LocalHandles& gpu, uint32_t format, bool flipped) {
        SetDesc desc{2 * kEyeW, kEyeH, format, 4};
        SwapSet set{};
        dm.CreateSwapTextureSet(77, &desc, &set);
        // A zero first handle would mean no texture was made, and gpu.made.at below would throw.
        ASSERT_NE(set.rSharedTextureHandles[0], 0u);
        const bool bgra = format == kFmtBgra || format == kFmtBgraSrgb || format == kFmtBgraTypeless;
        // All textures in the set hold the same picture; gpu.made maps each shared handle back to
        // the texture the test-side handles made.
        for (uint64_t h : set.rSharedTextureHandles) fillHalves(*gpu.made.at(h), 2 * kEyeW, kEyeH, bgra, kLeft, kRight);
        for (int i = 0; i < 2; ++i) {
            uint64_t tex = set.rSharedTextureHandles[i];
            Layer layer[2] = {eye(tex, 0, 0.5f, flipped), eye(tex, 0.5f, 1, flipped)};
            // Each present uses the next texture in turn, with the left eye sampling u 0..0.5 and
            // the right eye u 0..0.5 to 1.
            dm.SubmitLayer(layer);
            dm.Present(0);
        }
    }
    void writeForDecoder(const std::vector<Frame>& frames, const char* codec) {
        // The access units are joined into one raw stream. The .expect file gives decode_check.py
        // the codec, the 512 128 size, a per-frame key flag and both colours.
        std::ofstream s(outDir() + "/" + name_ + "." + codec, std::ios::binary | std::ios::trunc);
        for (const Frame& f : frames) s.write(reinterpret_cast<const char*>(f.au.data()), std::streamsize(f.au.size()));
        std::ofstream e(outDir() + "/" + name_ + ".expect", std::ios::trunc);
        e << "codec " << codec << "\nsize " << 2 * kEyeW << " " << kEyeH << "\nkeys";
        for (const Frame& f : frames) {
            // false selects H.264 parsing, and 5 is the IDR slice type; only the H.264 cases call
            // this.
            std::vector<int> t = nalTypes(f.au, false);
            e << " " << (std::count(t.begin(), t.end(), 5) ? 1 : 0);  // what the decoder calls a key frame
        }
        e << "\nleft " << int(kLeft.r) << " " << int(kLeft.g) << " " << int(kLeft.b) << "\nright " << int(kRight.r) << " "
          << int(kRight.g) << " " << int(kRight.b) << "\n";
    }

    std::string name_, record_, log_;
};

struct Case {
    const char* name;
    uint32_t vendor;
    // 0 selects H.264 and 1 selects HEVC.
    int hevc;
    uint32_t format;
    bool flipped;
};

class PresentCase : public Present, public ::testing::WithParamInterface<Case> {};

// Both runtimes, both codecs, both byte orders and flipped bounds: the frame messages, the
// stand-in's record of every setting, and access units the decoder judges.
TEST_P(PresentCase, EncodesBothEyesSideBySide) {
    const Case& c = GetParam();
    g_vendor = c.vendor;
    g_hevc = c.hevc;
    LocalHandles gpu;
    Encoder enc(gpu, systemRuntimeLoader());
    DirectMode dm(gpu, enc);
    presentTwice(dm, gpu, c.format, c.flipped);

    // Two presents must give exactly two frame messages; if not, the driver log is printed to
    // explain why.
    std::vector<Frame> frames = queuedFrames();
    ASSERT_EQ(frames.size(), 2u) << ::testing::PrintToString(log());
    // Bit 1 (value 2) marks HEVC and bit 0 (value 1) marks a key frame, so an HEVC key frame is 3
    // and an unforced HEVC picture is 2.
    const uint8_t codecFlag = c.hevc ? 2 : 0;
    EXPECT_EQ(frames[0].flags, codecFlag | 1);  // the first picture after an open is a key frame
    // Unforced pictures: the H.264 stand-in makes intra (I) pictures, which count as key frames;
    // the HEVC one plays P pictures.
    EXPECT_EQ(frames[1].flags, codecFlag | (c.hevc ? 0 : 1));
    // Position from the layer's matrix translation, then the identity rotation with its last
    // component 1.
    const float pose[7] = {0.1f, 1.5f, -0.2f, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(frames[0].pose[i], pose[i]) << i;
    // A key frame: delimiter, then the parameter sets, then the IDR picture.
    std::vector<int> key = nalTypes(frames[0].au, c.hevc);
    std::vector<int> next = nalTypes(frames[1].au, c.hevc);
    // These are the standard HEVC unit types: 35 delimiter, 32/33/34 VPS/SPS/PPS, and 19 or 20 for
    // the IDR kinds.
    if (c.hevc) {
        ASSERT_GE(key.size(), 5u);
        EXPECT_EQ(std::vector<int>(key.begin(), key.begin() + 4), (std::vector<int>{35, 32, 33, 34}));
        EXPECT_TRUE(key[4] == 19 || key[4] == 20) << key[4];
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0], 35);
    } else {
        ASSERT_GE(key.size(), 4u);
        // The H.264 types are 9 delimiter, 7 SPS, 8 PPS and 5 IDR slice; the second picture must
        // have no IDR slice even though its flag says key.
        EXPECT_EQ(std::vector<int>(key.begin(), key.begin() + 4), (std::vector<int>{9, 7, 8, 5}));
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0], 9);
        EXPECT_EQ(std::count(next.begin(), next.end(), 5), 0);
        // Only the H.264 streams are handed to the decoder step.
        writeForDecoder(frames, "h264");
    }

    // bits = 30,000,000 bit/s; buffer = 30,000,000 / 90 * 2 = 666,666, which is two frames' worth
    // at 90 fps with the integer division.
    const uint32_t w = 2 * kEyeW, bits = 30000u * 1000, buffer = 30000u * 1000 / 90 * 2;
    // Typeless BGRA is excluded here, while fillHalves above treats it as BGRA.
    const bool bgraIn = c.format == kFmtBgra || c.format == kFmtBgraSrgb;
    auto rec = record();
    const std::string dims = std::to_string(w) + "x" + std::to_string(kEyeH);
    if (c.vendor == kVendorNvidia) {
        auto init = withPrefix(rec, "nvenc init ");
        ASSERT_EQ(init.size(), 1u) << ::testing::PrintToString(rec);
        auto f = fields(init[0]);
        const std::map<std::string, std::string> want = {
            {"codec", c.hevc ? "HEVC" : "H.264"}, {"preset", "P1"}, {"tuning", "3"},
            {"width", std::to_string(w)}, {"height", std::to_string(kEyeH)}, {"dar", dims}, {"fps", "90/1"},
            {"async", "0"}, {"ptd", "1"}, {"rc", "CBR"}, {"avg", std::to_string(bits)}, {"max", std::to_string(bits)},
            {"vbv", std::to_string(buffer)}, {"vbv-delay", std::to_string(buffer)}, {"gop", "4294967295"},
            {"p-interval", "1"}, {"aud", "1"}, {"repeat-headers", "1"}, {"idr-period", "4294967295"},
            {"video-signal", "1"}, {"colour-desc", "1"}, {"primaries", "1"}, {"transfer", "1"}, {"matrix", "1"}};
        for (const auto& [k, v] : want) EXPECT_EQ(f[k], v) << k << " in " << init[0];
        if (!c.hevc) {
            EXPECT_EQ(f["profile"], "High");
        }
        EXPECT_EQ(withPrefix(rec, "nvenc open "), std::vector<std::string>{"nvenc open device-type=directx device=set api=11.1"});
        auto reg = withPrefix(rec, "nvenc register ");
        ASSERT_EQ(reg.size(), 1u);
        // BGRA input must be registered as "ARGB" and RGBA input as "ABGR".
        EXPECT_EQ(fields(reg[0])["format"], bgraIn ? "ARGB" : "ABGR");
        EXPECT_EQ(fields(reg[0])["texture"], dims);
        auto enc2 = withPrefix(rec, "nvenc encode ");
        ASSERT_EQ(enc2.size(), 2u);
        // The first picture carries non-zero encode flags and the second none.
        EXPECT_EQ(fields(enc2[0])["flags"], "6");
        EXPECT_EQ(fields(enc2[1])["flags"], "0");
    } else {
        std::vector<std::string> props;
        // "amf property " is 13 characters, so only "Name=type:value" remains; the list is
        // compared in order, so the order in which properties are set matters.
        for (const auto& l : withPrefix(rec, "amf property ")) props.push_back(l.substr(13));
        const std::string B = std::to_string(bits), V = std::to_string(buffer);
        const std::vector<std::string> want =
            c.hevc ? std::vector<std::string>{"HevcUsage=int:1", "HevcFrameSize=size:" + dims, "HevcFrameRate=rate:90/1",
                                              "HevcRateControlMethod=int:3", "HevcTargetBitrate=int:" + B,
                                              "HevcPeakBitrate=int:" + B, "HevcVBVBufferSize=int:" + V,
                                              "HevcQualityPreset=int:10", "HevcGOPSize=int:1000000", "HevcGOPSPerIDR=int:0",
                                              "HevcHeaderInsertionMode=int:2", "HevcInsertAUD=bool:1",
                                              "LowLatencyInternal=bool:1"}
                   : std::vector<std::string>{"Usage=int:1", "Profile=int:100", "FrameSize=size:" + dims,
                                              "FrameRate=rate:90/1", "RateControlMethod=int:1", "TargetBitrate=int:" + B,
                                              "PeakBitrate=int:" + B, "VBVBufferSize=int:" + V, "QualityPreset=int:1",
                                              "BPicturesPattern=int:0", "IDRPeriod=int:1000000",
                                              "HeaderInsertionSpacing=int:0", "InsertAUD=bool:1", "LowLatencyInternal=bool:1"};
        EXPECT_EQ(props, want);
        EXPECT_EQ(withPrefix(rec, "amf create-component "),
                  std::vector<std::string>{std::string("amf create-component name=") +
                                           (c.hevc ? "AMFVideoEncoderHW_HEVC" : "AMFVideoEncoderVCE_AVC")});
        EXPECT_EQ(withPrefix(rec, "amf component-init "),
                  std::vector<std::string>{"amf component-init format=" + std::string(bgraIn ? "BGRA" : "RGBA") + " width=" +
                                           std::to_string(w) + " height=" + std::to_string(kEyeH)});
        const std::vector<std::string> forced =
            c.hevc ? std::vector<std::string>{"amf surface-property HevcForcePictureType=int:2",
                                              "amf surface-property HevcInsertHeader=bool:1"}
                   : std::vector<std::string>{"amf surface-property ForcePictureType=int:2",
                                              "amf surface-property InsertSPS=bool:1", "amf surface-property InsertPPS=bool:1"};
        // The whole list of surface-property lines is compared, so if any later picture set these
        // again the check would fail.
        EXPECT_EQ(withPrefix(rec, "amf surface-property "), forced);  // the first picture only
    }
    auto lines = log();
    // This must appear exactly once, for example "encoder ready: 512x128 H.264 30000 kbps 90 fps".
    const std::string ready = std::string(c.vendor == kVendorNvidia ? "encoder ready: " : "AMD encoder ready: ") + dims +
                              (c.hevc ? " HEVC" : " H.264") + " 30000 kbps 90 fps";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ready), 1) << ::testing::PrintToString(lines);
}

// Each vendor runs with each codec once, on four different formats, with flipped bounds only for
// the AMD H.264 case; Case.name becomes the test name and the output file stem.
INSTANTIATE_TEST_SUITE_P(Runtimes, PresentCase,
                         ::testing::Values(Case{"nvenc_h264_srgb", kVendorNvidia, 0, kFmtRgbaSrgb, false},
                                           Case{"nvenc_hevc_bgra", kVendorNvidia, 1, kFmtBgra, false},
                                           Case{"amf_h264_bgra_flipped", kVendorAmd, 0, kFmtBgraSrgb, true},
                                           Case{"amf_hevc_rgba", kVendorAmd, 1, kFmtRgba, false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A new bit rate reopens the encoder, and the old one is gone before the new one is made.
TEST_F(Present, ANewBitRateDestroysTheOldEncoderFirst) {
    g_vendor = kVendorNvidia;
    g_hevc = 0;
    LocalHandles gpu;
    Encoder enc(gpu, systemRuntimeLoader());
    DirectMode dm(gpu, enc);
    presentTwice(dm, gpu, kFmtRgba, false);
    // The second run makes another set under the same id 77 with the lower rate.
    g_kbps = 20000;
    presentTwice(dm, gpu, kFmtRgba, false);
    std::vector<std::string> order;
    for (const auto& l : record())
        if (l.rfind("nvenc open ", 0) == 0 || l.rfind("nvenc destroy-encoder", 0) == 0 || l.rfind("nvenc init ", 0) == 0)
            order.push_back(l.substr(0, l.find(' ', 6)) + (l.rfind("nvenc init ", 0) == 0 ? " avg=" + fields(l)["avg"] : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"nvenc open", "nvenc init avg=30000000", "nvenc destroy-encoder",
                                               "nvenc open", "nvenc init avg=20000000"}));
    auto frames = queuedFrames();
    // Two frames come from each presentTwice call.
    ASSERT_EQ(frames.size(), 4u);
    // The reopened encoder starts with an IDR picture; the picture before it was none.
    auto idr = [](const Frame& f) {
        auto t = nalTypes(f.au, false);
        return std::count(t.begin(), t.end(), 5) > 0;
    };
    // frames[1] is the last picture of the first encoder, and frames[2] is the first picture of
    // the reopened one.
    EXPECT_FALSE(idr(frames[1]));
    EXPECT_TRUE(idr(frames[2]));
}

// A PC without the vendor's runtime: one line each, no picture, the host's queue stays empty.
// (Its own ctest entry, without the stand-ins on the search path.)
TEST_F(Present, WithoutTheRuntimeNothingIsSent) {
    // Both vendors are tried in turn; the expected lines are then looked for anywhere in the log,
    // in any order.
    for (uint32_t vendor : {kVendorNvidia, kVendorIntel}) {
        g_vendor = vendor;
        LocalHandles gpu;
        Encoder enc(gpu, systemRuntimeLoader());
        DirectMode dm(gpu, enc);
        presentTwice(dm, gpu, kFmtRgba, false);
    }
    // No frame message at all may reach the send queue.
    EXPECT_TRUE(queuedFrames().empty());
    auto lines = log();
    for (const char* want : {"nvEncodeAPI64.dll not found (an NVIDIA graphics card is required)",
                             "amfrt64.dll not found (AMD graphics driver missing)", "encoder open failed 512x128"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " in " << ::testing::PrintToString(lines);
    }
}

}  // namespace
}  // namespace zc::vrd
