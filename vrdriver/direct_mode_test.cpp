// The direct-mode compositor over the in-memory GPU seam and a recording encoder: which encoder
// configuration each frame asks for, which regions land where in the side-by-side picture, the
// pose a picture is stamped with, and the frame message the host gets.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "vrdriver/direct_mode.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/gpu_compositor_cpu.h"
#include "vrdriver/link.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

using test::LogFile;
using Strings = std::vector<std::string>;
using Layer = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;
using SetDesc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using SwapSet = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;

// Opens and encodes for real on the CPU seam: its input is a CPU texture the compositor copies
// into. Each access unit is a start code and the picture's number.
struct RecordingEncoder final : FrameEncoder {
    explicit RecordingEncoder(CompositorGpu& g) : gpu(g) {}
    CompositorGpu& gpu;
    // Set only by a successful open; after a failed open config() reports nothing, as Present sees
    // it.
    std::optional<EncoderConfig> cfg;
    TextureRef tex;
    // Every open call's configuration and log flag in call order, so tests can count reopens and
    // see which attempts may log.
    std::vector<EncoderConfig> opens;
    std::vector<bool> openLogged;
    std::vector<bool> forced;  // forceKey of every encode call
    bool failOpen = false, failEncode = false;
    // Pixels that a freed CPU texture would have left in the picture.
    bool sawFreedPixels = false;

    const EncoderConfig* config() const override { return cfg ? &*cfg : nullptr; }
    bool open(const EncoderConfig& c, bool logFailures) override {
        opens.push_back(c);
        openLogged.push_back(logFailures);
        // Cleared first, so a failing open leaves neither input texture nor configuration.
        cfg.reset();
        tex.reset();
        if (failOpen) return false;
        tex = gpu.createEncoderTexture(c.width, c.height, c.format);
        cfg = c;
        return true;
    }
    GpuTexture* input() override { return tex.get(); }
    bool encode(bool forceKey, std::vector<uint8_t>& out, bool& isKey) override {
        forced.push_back(forceKey);
        // Scans the whole input picture for the freed-texture marker, catching a copy from a
        // texture released while Present used it.
        for (uint32_t p : static_cast<CpuTexture&>(*tex).px)
            if (p == 0xDEADDEAD) sawFreedPixels = true;
        if (failEncode) return false;
        // A start code followed by the encode count as one byte, so every message carries a 5-byte
        // unit and the first one ends in 1.
        out = {0, 0, 0, 1, uint8_t(forced.size())};
        // A picture is a key exactly when one was forced, so tests read the forced flag back from
        // the message's key bit.
        isKey = forceKey;
        return true;
    }
    CpuTexture& picture() { return static_cast<CpuTexture&>(*tex); }
};

// A recognisable value for every pixel of each eye's texture.
uint32_t pix(int eye, uint32_t x, uint32_t y) { return uint32_t(eye + 1) << 28 | y << 14 | x; }

// A rotation-free pose, degeneracy 3, with the position in column 3.
vr::HmdMatrix34_t identityPose(float x = 0, float y = 0, float z = 0) {
    vr::HmdMatrix34_t m{};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
    m.m[0][3] = x, m.m[1][3] = y, m.m[2][3] = z;
    return m;
}

struct Compositor : ::testing::Test {
    LogFile log;
    CpuCompositorGpu gpu;
    RecordingEncoder enc{gpu};
    // Far past 0, so the first Present already exceeds the statistics period measured from
    // lastStats_ = 0.
    uint64_t now = 1000000;
    // The fake clock returns now, so tests move time by changing it.
    DirectMode dm{gpu, enc, [this] { return now; }};
    std::vector<LinkMessage> sent;

    // Resets the shared driver globals each case: encoder on, no key pending, HEVC, 80000 kbps,
    // generation 0, a default tracking snapshot and an empty send queue.
    // EachConfigurationChangeReopensTheEncoder calls it again between its cases.
    void SetUp() override {
        clearInterfaceCache();
        g_encOn = true;
        g_needKey = false;
        g_hevc = 1;
        g_kbps = 80000;
        g_cfgGen = 0;
        setSnapshot(TrackPacket{});
        clearSendQueue();
    }
    // With g_encOn false, any Present after this case stops at the encoder step.
    void TearDown() override {
        g_encOn = false;
        g_needKey = true;
        clearSendQueue();
    }
    static void setSnapshot(const TrackPacket& t) {
        // The snapshot goes in through the host path, encoded and handed over as a 'Q' frame;
        // Present's fallback pose then reads it.
        uint8_t wire[kTrackPacketSize];
        encodeTrackPacket(t, wire);
        handleHostFrame('Q', wire, kTrackPacketSize);
    }

    // A set of three textures, each painted with the eye's pattern (eye 0 for all).
    SwapSet makeSet(uint32_t w, uint32_t h, uint32_t fmt, uint32_t pid = 7) {
        SetDesc d{w, h, fmt, 4};
        SwapSet s{};
        // A value CreateSwapTextureSet must overwrite; the first test checks it comes back 0.
        s.unTextureFlags = 99;
        dm.CreateSwapTextureSet(pid, &d, &s);
        return s;
    }
    // Paints texture `handle` as eye `eye` would look.
    void paint(uint64_t handle, int eye) {
        auto t = gpu.textureOf(handle);
        ASSERT_TRUE(t);
        for (uint32_t y = 0; y < t->desc.height; y++)
            for (uint32_t x = 0; x < t->desc.width; x++) t->set(x, y, pix(eye, x, y));
    }
    void submit(uint64_t left, uint64_t right, vr::VRTextureBounds_t lb = {0, 0, 1, 1},
                vr::VRTextureBounds_t rb = {0, 0, 1, 1}, vr::HmdMatrix34_t pose = identityPose()) {
        // Both eyes carry the same pose; Present reads only the left eye's.
        Layer layer[2] = {};
        layer[0].hTexture = left, layer[1].hTexture = right;
        layer[0].bounds = lb, layer[1].bounds = rb;
        layer[0].mHmdPose = layer[1].mHmdPose = pose;
        dm.SubmitLayer(layer);
    }
    // One frame: Present, then what it queued for the host (taken out of the queue, so a full
    // queue never forces key frames behind the test's back).
    size_t present(uint64_t sync = 0) {
        dm.Present(sync);
        std::vector<LinkMessage> q = sendQueueSnapshot();
        clearSendQueue();
        sent.insert(sent.end(), q.begin(), q.end());
        return q.size();
    }
    Strings linesWith(const std::string& part) {
        Strings out;
        for (const std::string& l : log.lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    // Only the fake GPU's copy operations, in order, written as "copy (left,top)-(right,bottom) ->
    // x,y".
    std::vector<std::string> copies() {
        std::vector<std::string> out;
        for (const std::string& op : gpu.ops())
            if (op.rfind("copy", 0) == 0) out.push_back(op);
        return out;
    }
};

// Eye width 1664 doubled gives 3328 and sRGB becomes plain RGBA; the 90 is g_fps, which SetUp
// leaves alone. Three identical frames need one open.
TEST_F(Compositor, SrgbIsEncodedAsPlainRgbaWithOneOpenWhileNothingChanges) {
    SwapSet s = makeSet(1664, 1792, kFmtRgbaSrgb);
    EXPECT_EQ(s.unTextureFlags, 0u);
    EXPECT_EQ(linesWith("swap set"), Strings{"swap set 1664x1792 fmt 29 (pid 7)"});
    for (int i = 0; i < 3; i++) {
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        EXPECT_EQ(present(), 1u);
    }
    ASSERT_EQ(enc.opens.size(), 1u);
    EXPECT_EQ(enc.opens[0], (EncoderConfig{3328, 1792, kFmtRgba, 90, 80000, 1}));
    // The open asked for a key frame, used by the first picture only.
    EXPECT_EQ(enc.forced, (std::vector<bool>{true, false, false}));
}

// Each case starts from a 512 x 256 RGBA set (a 1024 x 256 picture), presents twice so the second
// reuses the encoder, then changes one input; forced true, false, true shows the key the reopen
// asks for.
TEST_F(Compositor, EachConfigurationChangeReopensTheEncoder) {
    struct Case {
        const char* what;
        std::function<void(Compositor&, SwapSet&)> change;
        EncoderConfig want;
    };
    const Case cases[] = {
        {"eye size", [](Compositor& c, SwapSet& s) { s = c.makeSet(1000, 900, kFmtRgbaSrgb); },
         {2000, 900, kFmtRgba, 90, 80000, 1}},
        {"format", [](Compositor& c, SwapSet& s) { s = c.makeSet(512, 256, kFmtBgraSrgb); },
         {1024, 256, kFmtBgra, 90, 80000, 1}},
        {"codec", [](Compositor&, SwapSet&) { g_hevc = 0; }, {1024, 256, kFmtRgba, 90, 80000, 0}},
        {"bit rate", [](Compositor&, SwapSet&) { g_kbps = 30000; }, {1024, 256, kFmtRgba, 90, 30000, 1}},
        {"new configuration from the host", [](Compositor&, SwapSet&) { g_cfgGen.fetch_add(1); },
         {1024, 256, kFmtRgba, 90, 80000, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp undoes the previous case's global change; opens and forced are cleared by hand
        // because the encoder outlives it.
        SetUp();
        enc.opens.clear();
        enc.forced.clear();
        SwapSet s = makeSet(512, 256, kFmtRgba);
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        present();
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        present();
        c.change(*this, s);
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        EXPECT_EQ(present(), 1u);
        ASSERT_EQ(enc.opens.size(), 2u);
        EXPECT_EQ(enc.opens[1], c.want);
        EXPECT_EQ(enc.forced, (std::vector<bool>{true, false, true}));
        // Frees this case's sets so they do not pile up across cases.
        dm.DestroyAllSwapTextureSets(7);
    }
}

// One 256 x 128 texture holds both eyes in its halves: bounds 0 to 0.5 and 0.5 to 1 give w = 128,
// so the picture is 256 wide with copies landing at x 0 and 128.
TEST_F(Compositor, HalvesOfOneDoubleWideTextureBecomeTheSideBySidePicture) {
    SwapSet s = makeSet(256, 128, kFmtRgba);
    uint64_t h = s.rSharedTextureHandles[1];
    auto t = gpu.textureOf(h);
    for (uint32_t y = 0; y < 128; y++)
        for (uint32_t x = 0; x < 256; x++) t->set(x, y, pix(x < 128 ? 0 : 1, x, y));
    gpu.clearOps();
    submit(h, h, {0, 0, 0.5f, 1}, {0.5f, 0, 1, 1});
    ASSERT_EQ(present(), 1u);
    ASSERT_EQ(enc.opens.size(), 1u);
    EXPECT_EQ(enc.opens[0].width, 256u);
    EXPECT_EQ(enc.opens[0].height, 128u);
    EXPECT_EQ(copies(), (Strings{"copy (0,0)-(128,128) -> 0,0", "copy (128,0)-(256,128) -> 128,0"}));
    // The flush follows both copies.
    EXPECT_EQ(gpu.ops().back(), "flush");
    CpuTexture& p = enc.picture();
    int wrong = 0;
    for (uint32_t y = 0; y < 128; y++)
        for (uint32_t x = 0; x < 256; x++) wrong += p.at(x, y) != pix(x < 128 ? 0 : 1, x, y);
    EXPECT_EQ(wrong, 0);
}

// Each set gives its third texture; the right eye appears shifted by the eye width 96, hence pix
// at x % 96.
TEST_F(Compositor, TwoEyeTexturesSideBySidePixelByPixel) {
    SwapSet l = makeSet(96, 80, kFmtBgra), r = makeSet(96, 80, kFmtBgra);
    paint(l.rSharedTextureHandles[2], 0);
    paint(r.rSharedTextureHandles[2], 1);
    submit(l.rSharedTextureHandles[2], r.rSharedTextureHandles[2]);
    ASSERT_EQ(present(), 1u);
    CpuTexture& p = enc.picture();
    ASSERT_EQ(p.desc.width, 192u);
    EXPECT_EQ(p.desc.format, kFmtBgra);
    int wrong = 0;
    for (uint32_t y = 0; y < 80; y++)
        for (uint32_t x = 0; x < 192; x++) wrong += p.at(x, y) != pix(x < 96 ? 0 : 1, x % 96, y);
    EXPECT_EQ(wrong, 0);
}

// Flipped v from 0.75 to 0.25 gives height 0.5 * 160 = 80 with top at 0.25 * 160 = 40. In the odd
// case 0.405 * 200 = 81 becomes 80 and 0.45625 * 160 = 73 becomes 72, and the right eye starts at
// 0.5 * 200 = 100, 0.5 * 160 = 80 with the left eye's size.
TEST_F(Compositor, RegionsFromBoundsFlippedAndShiftedBackInside) {
    struct Case {
        const char* what;
        vr::VRTextureBounds_t left, right;
        uint32_t eyeW, eyeH;
        Strings copies;
    };
    // The texture is 200 x 160.
    const Case cases[] = {
        {"whole texture", {0, 0, 1, 1}, {0, 0, 1, 1}, 200, 160,
         {"copy (0,0)-(200,160) -> 0,0", "copy (0,0)-(200,160) -> 200,0"}},
        {"flipped v: same height, top at the smaller v", {0, 0.75f, 0.5f, 0.25f}, {0.5f, 0.75f, 1, 0.25f}, 100, 80,
         {"copy (0,40)-(100,120) -> 0,0", "copy (100,40)-(200,120) -> 100,0"}},
        {"past the right edge", {0, 0, 0.5f, 1}, {0.75f, 0, 1.25f, 1}, 100, 160,
         {"copy (0,0)-(100,160) -> 0,0", "copy (100,0)-(200,160) -> 100,0"}},
        {"past the bottom edge", {0, 0.5f, 0.5f, 1}, {0.5f, 0.75f, 1, 1.25f}, 100, 80,
         {"copy (0,80)-(100,160) -> 0,0", "copy (100,80)-(200,160) -> 100,0"}},
        {"odd sizes lose their lowest bit", {0, 0, 0.405f, 0.45625f}, {0.5f, 0.5f, 0.905f, 0.95625f}, 80, 72,
         {"copy (0,0)-(80,72) -> 0,0", "copy (100,80)-(180,152) -> 80,0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SwapSet s = makeSet(200, 160, kFmtRgba);
        paint(s.rSharedTextureHandles[0], 0);
        gpu.clearOps();
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[0], c.left, c.right);
        ASSERT_EQ(present(), 1u);
        EXPECT_EQ(enc.cfg->width, 2 * c.eyeW);
        EXPECT_EQ(enc.cfg->height, c.eyeH);
        EXPECT_EQ(copies(), c.copies);
        dm.DestroyAllSwapTextureSets(7);
    }
    // The shifted right-edge region holds the texture's right part.
    SwapSet s = makeSet(200, 160, kFmtRgba);
    paint(s.rSharedTextureHandles[0], 0);
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[0], {0, 0, 0.5f, 1}, {0.75f, 0, 1.25f, 1});
    ASSERT_EQ(present(), 1u);
    // After the shift the picture's right half starts at texture x 100, so picture x 100 holds
    // texture x 100 and 199 holds 199.
    EXPECT_EQ(enc.picture().at(100, 5), pix(0, 100, 5));
    EXPECT_EQ(enc.picture().at(199, 159), pix(0, 199, 159));
}

// 63 rounds to 62 and 4097 to 4096; 4098 stays above 4096, and a height of 63 falls under 64.
TEST_F(Compositor, EyeSizeLimits) {
    struct Case {
        uint32_t w, h;
        bool encodes;
        uint32_t eyeW;
    };
    const Case cases[] = {{63, 64, false, 0},  {64, 64, true, 64},    {4096, 64, true, 4096},
                          {4097, 64, true, 4096}, {4098, 64, false, 0}, {64, 63, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        enc.opens.clear();
        SwapSet s = makeSet(c.w, c.h, kFmtRgba);
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        EXPECT_EQ(present(), c.encodes ? 1u : 0u);
        if (c.encodes) {
            ASSERT_TRUE(enc.cfg);  // 4097 wide is the same picture as 4096: no reopen needed
            EXPECT_EQ(enc.cfg->width, 2 * c.eyeW);
        } else {
            EXPECT_TRUE(enc.opens.empty());
        }
        dm.DestroyAllSwapTextureSets(7);
    }
    now += 2001;
    // calls 6 is the five cases after the first, whose call went into the first line, plus this
    // call; the three in-range sizes were sent, and this call's missing layer is counted after the
    // line.
    present();  // sizes out of range are not counted as anything
    EXPECT_EQ(linesWith("present stats").back(), "present stats: calls 6 nolayer 0 noenc 0 notex 0 sent 3 (enc=1)");
}

// formatLogged_ stays set on the object, so three frames give one line and no open.
TEST_F(Compositor, UnsupportedFormatLoggedOncePerProcess) {
    SwapSet s = makeSet(128, 128, 10);  // R16G16B16A16 float
    for (int i = 0; i < 3; i++) {
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        EXPECT_EQ(present(), 0u);
    }
    EXPECT_EQ(linesWith("unsupported"), Strings{"unsupported swap format 10"});
    EXPECT_TRUE(enc.opens.empty());
}

// The second line's nolayer 3 is the first call's own miss (counted after its reset), the call at
// 750 and the call at 760, which has no new submission.
TEST_F(Compositor, StatisticsLineAndTheCountsItResets) {
    SwapSet s = makeSet(128, 128, kFmtRgba);
    present();  // the first call logs at once
    now += 100;
    present();  // no layer
    g_encOn = false;
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
    present();  // no encoder
    g_encOn = true;
    // 12345 names no texture, so the right eye is missing.
    submit(s.rSharedTextureHandles[0], 12345);
    present();  // no texture
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
    present();  // sent
    now = 1000000 + 2000;
    present();  // 2000 ms is not more than the period
    now += 1;
    present();
    EXPECT_EQ(linesWith("present stats"),
              (Strings{"present stats: calls 1 nolayer 0 noenc 0 notex 0 sent 0 (enc=1)",
                       "present stats: calls 6 nolayer 3 noenc 1 notex 1 sent 1 (enc=1)"}));
}

// Destroying by one of a's handles frees only a; the pid 1 sweep then takes c, leaving b's three
// textures. Frames naming a's freed handle count as notex, with the not-found line capped at three
// per period.
TEST_F(Compositor, DestroyedSetsHandlesCountAsNotexWithThreeLinesAPeriod) {
    SwapSet a = makeSet(128, 128, kFmtRgba, 1), b = makeSet(128, 128, kFmtRgba, 2), c = makeSet(128, 128, kFmtRgba, 1);
    EXPECT_EQ(dm.textureCount(), 9u);
    dm.DestroySwapTextureSet(a.rSharedTextureHandles[2]);
    EXPECT_EQ(dm.setCount(), 2u);
    EXPECT_EQ(gpu.textureOf(a.rSharedTextureHandles[0]), nullptr);  // released, not just forgotten
    dm.DestroyAllSwapTextureSets(1);
    EXPECT_EQ(dm.setCount(), 1u);
    EXPECT_EQ(dm.textureCount(), 3u);
    EXPECT_EQ(gpu.textureOf(c.rSharedTextureHandles[1]), nullptr);
    for (int i = 0; i < 5; i++) {
        submit(a.rSharedTextureHandles[0], b.rSharedTextureHandles[0]);
        EXPECT_EQ(present(), 0u);
    }
    // Built with %p as Present prints the handles.
    char line[80];
    std::snprintf(line, sizeof line, "layer texture not found: %p %p", reinterpret_cast<void*>(a.rSharedTextureHandles[0]),
                  reinterpret_cast<void*>(b.rSharedTextureHandles[0]));
    EXPECT_EQ(linesWith("not found"), Strings(3, line));
    // The new period resets notex, so this frame's miss on c writes a fourth line; b's own two
    // textures then send.
    now += 2001;
    submit(b.rSharedTextureHandles[0], c.rSharedTextureHandles[0]);
    present();
    EXPECT_EQ(linesWith("present stats").back(), "present stats: calls 5 nolayer 0 noenc 0 notex 5 sent 0 (enc=1)");
    EXPECT_EQ(linesWith("not found").size(), 4u);  // a new period, a new line
    submit(b.rSharedTextureHandles[0], b.rSharedTextureHandles[1]);
    EXPECT_EQ(present(), 1u);
}

// Slot 1's creation fails, as the handle checks below show.
TEST_F(Compositor, FailedTextureCreationLeavesHandleZeroAndTheSetRecorded) {
    gpu.failCreateAt = {1};
    SwapSet s{};
    s.rSharedTextureHandles[1] = 777;
    SetDesc d{64, 64, kFmtRgba, 1};
    dm.CreateSwapTextureSet(3, &d, &s);
    EXPECT_NE(s.rSharedTextureHandles[0], 0u);
    EXPECT_EQ(s.rSharedTextureHandles[1], 777u);  // the caller's handle is not written
    EXPECT_NE(s.rSharedTextureHandles[2], 0u);
    EXPECT_EQ(linesWith("swap"), (Strings{"swap texture create failed (fmt 28)", "swap set 64x64 fmt 28 (pid 3)"}));
    EXPECT_EQ(dm.setCount(), 1u);
    EXPECT_EQ(dm.textureCount(), 2u);
    // 0 returns at once, so the set whose slot 1 is zero is not removed by it.
    dm.DestroySwapTextureSet(0);  // the failed texture's 0 names nothing
    EXPECT_EQ(dm.setCount(), 1u);
}

// The index starts at 0 and advances before use, so four calls give 1, 2, 0, 1; GetFrameTiming
// touches only the reprojection flags, so m_nNumFramePresents keeps its 1.
TEST_F(Compositor, NextSwapIndexIsSharedAndRotates) {
    vr::SharedTextureHandle_t h[2] = {1, 2};
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; i++) {
        uint32_t idx[2] = {9, 9};
        dm.GetNextSwapTextureSetIndex(h, &idx);
        EXPECT_EQ(idx[0], idx[1]);
        got.push_back(idx[0]);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 0, 1}));
    vr::DriverDirectMode_FrameTiming timing{20, 1, 2, 3, 7};
    dm.GetFrameTiming(&timing);
    EXPECT_EQ(timing.m_nReprojectionFlags, 0u);
    EXPECT_EQ(timing.m_nNumFramePresents, 1u);
}

// The fake opens only 0x500 and 0x600, so 0x700 fails; syncHandle_ stays unchanged, so the next
// 0x700 frame tries again.
TEST_F(Compositor, SyncTextureOpenedOnChangeAndWaitedForTenMilliseconds) {
    gpu.syncHandles = {0x500, 0x600};
    SwapSet s = makeSet(128, 128, kFmtRgba);
    auto frame = [&](uint64_t sync) {
        gpu.clearOps();
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        present(sync);
        Strings out;
        for (const std::string& op : gpu.ops())
            if (op.rfind("copy", 0) != 0 && op != "flush" && op.rfind("encoder", 0) != 0) out.push_back(op);
        return out;
    };
    EXPECT_EQ(frame(0x500), (Strings{"open sync 1280", "acquire 0 10", "release 0"}));
    EXPECT_EQ(frame(0x500), (Strings{"acquire 0 10", "release 0"}));
    EXPECT_EQ(frame(0), (Strings{"acquire 0 10", "release 0"}));  // 0 keeps the one held
    // The one held is let go before the new one is opened; a failed open is tried again.
    EXPECT_EQ(frame(0x700), (Strings{"open sync 1792 failed"}));
    EXPECT_EQ(frame(0x700), (Strings{"open sync 1792 failed"}));
    gpu.syncAcquires = false;  // a timeout is no error: the picture still goes out
    // With the acquire failing no release follows, and the frame still goes out: six frames, six
    // messages.
    EXPECT_EQ(frame(0x600), (Strings{"open sync 1536", "acquire 0 10"}));
    EXPECT_EQ(sent.size(), 6u);
}

// Each unit quaternion goes to a matrix and back, the cases chosen so every branch of
// rotationToQuaternion runs; the half turn about y has trace -1 and takes the y branch.
TEST(Quaternion, EveryBranchOfTheConversion) {
    auto unit = [](float x, float y, float z, float w) {
        float n = std::sqrt(x * x + y * y + z * z + w * w);
        return std::array<float, 4>{x / n, y / n, z / n, w / n};
    };
    const std::pair<const char*, std::array<float, 4>> cases[] = {
        {"identity", {0, 0, 0, 1}},
        {"positive trace", unit(0.1f, 0.2f, 0.3f, 0.9f)},
        {"x largest", unit(0.95f, 0.2f, 0.1f, 0.2f)},
        {"y largest", unit(0.2f, 0.95f, 0.1f, 0.2f)},
        {"z largest", unit(0.1f, 0.2f, 0.95f, 0.2f)},
        {"half turn about y", {0, 1, 0, 0}},
    };
    for (auto& [what, q] : cases) {
        SCOPED_TRACE(what);
        float r[3][3], back[4];
        quaternionToRotation(q.data(), r);
        rotationToQuaternion(r, back);
        for (int i = 0; i < 4; i++) EXPECT_NEAR(back[i], q[i], 1e-5) << i;
    }
    // Identity has trace 3, so s = 4 and the result is exact.
    float r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, q[4];
    rotationToQuaternion(r, q);
    EXPECT_EQ(std::vector<float>(q, q + 4), (std::vector<float>{0, 0, 0, 1}));
}

// An all-zero render pose scores 0 and gives way; the quaternion makes a round trip through a
// matrix, hence the tolerance.
TEST(Quaternion, DegenerateRenderPoseGivesWayToTheSnapshot) {
    TrackPacket snap;
    snap.pos[0] = 0.5f, snap.pos[1] = 1.7f, snap.pos[2] = -0.25f;
    const float s = std::sqrt(0.5f);
    snap.rot[0] = 0, snap.rot[1] = s, snap.rot[2] = 0, snap.rot[3] = s;  // quarter turn about y
    float p[7];
    renderPose(vr::HmdMatrix34_t{}, snap, p);
    const float want[7] = {0.5f, 1.7f, -0.25f, 0, s, 0, s};
    for (int i = 0; i < 7; i++) EXPECT_NEAR(p[i], want[i], 1e-6) << i;
    // A real render pose wins, position from column 3.
    renderPose(identityPose(1, 2, 3), snap, p);
    EXPECT_EQ(std::vector<float>(p, p + 7), (std::vector<float>{1, 2, 3, 0, 0, 0, 1}));
    // Barely degenerate: the sum of the six magnitudes just under 0.2.
    vr::HmdMatrix34_t small{};
    // Three times 0.06 is 0.18, under 0.2, even with position 9, since the translation column does
    // not count.
    small.m[0][0] = small.m[1][1] = small.m[2][2] = 0.06f;
    small.m[0][3] = 9;
    renderPose(small, snap, p);
    EXPECT_EQ(p[0], 0.5f);
}

// Length 34 is 29 plus the 5-byte unit; flags 3 is HEVC 2 plus key 1. The floats are big-endian:
// 1.5 is 3fc00000.
TEST_F(Compositor, FrameMessageBytes) {
    SwapSet s = makeSet(128, 128, kFmtRgba);
    g_needKey = true;
    vr::HmdMatrix34_t pose = identityPose(1.5f, -2.0f, 0.25f);
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1], {0, 0, 1, 1}, {0, 0, 1, 1}, pose);
    ASSERT_EQ(present(), 1u);
    Bytes want = {'F', 0, 0, 0, 34, 3};  // HEVC and key
    for (float v : {1.5f, -2.0f, 0.25f, 0.0f, 0.0f, 0.0f, 1.0f}) putF32(want, v);
    for (uint8_t b : {0, 0, 0, 1, 1}) want.push_back(b);
    EXPECT_EQ(sent[0], want);
    EXPECT_EQ(hexLower(sent[0].data() + 6, 4), "3fc00000");

    g_hevc = 0;  // H.264 without a key: flags 0
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1], {0, 0, 1, 1}, {0, 0, 1, 1}, pose);
    ASSERT_EQ(present(), 1u);
    // Switching codec reopens the encoder, which forces a key: flags 1 with H.264.
    EXPECT_EQ(sent[1][5], 1);  // the reopen for the codec forced a key
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1], {0, 0, 1, 1}, {0, 0, 1, 1}, pose);
    ASSERT_EQ(present(), 1u);
    EXPECT_EQ(sent[2][5], 0);
    // 5 header bytes, 29 of flags and pose, 5 of access unit.
    EXPECT_EQ(sent[2].size(), 5u + 29 + 5);
}

// An all-zero render pose is stamped from the snapshot every frame, and the pose line carries the
// BAD mark.
TEST_F(Compositor, ZeroRenderPoseStampedWithTheSnapshotAndLoggedEveryNinetyPictures) {
    TrackPacket t;
    t.pos[0] = 0.1f, t.pos[1] = 1.5f, t.pos[2] = 0.2f;
    t.rot[0] = 0, t.rot[1] = 0, t.rot[2] = 0.6f, t.rot[3] = 0.8f;
    setSnapshot(t);
    SwapSet s = makeSet(128, 128, kFmtRgba);
    for (int i = 0; i < 181; i++) {
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1], {0, 0, 1, 1}, {0, 0, 1, 1},
               vr::HmdMatrix34_t{});
        ASSERT_EQ(present(), 1u);
    }
    const uint8_t* p = sent[0].data() + 6;
    float want[7] = {0.1f, 1.5f, 0.2f, 0, 0, 0.6f, 0.8f};
    for (int i = 0; i < 7; i++) EXPECT_NEAR(getF32(p + 4 * i), want[i], 1e-5) << i;
    Strings poses = linesWith("present pose");
    ASSERT_EQ(poses.size(), 3u);  // pictures 1, 91, 181
    EXPECT_EQ(poses[0],
              "present pose pos 0.000 0.000 0.000 rot row0 0.000 0.000 0.000 | Q pos 0.100 1.500 0.200 "
              "quat 0.000 0.000 0.600 0.800 BAD");
}

// A key request whose encode fails is put back, so each following encode is forced until one
// succeeds, whose message then carries flags 3.
TEST_F(Compositor, FailedEncodeOfAForcedKeyAsksForItAgain) {
    SwapSet s = makeSet(128, 128, kFmtRgba);
    auto frame = [&] {
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        return present();
    };
    EXPECT_EQ(frame(), 1u);  // the first open forces a key
    enc.failEncode = true;
    g_needKey = true;
    EXPECT_EQ(frame(), 0u);
    EXPECT_TRUE(g_needKey.load());
    EXPECT_EQ(frame(), 0u);
    EXPECT_TRUE(g_needKey.load());
    enc.failEncode = false;
    EXPECT_EQ(frame(), 1u);
    EXPECT_FALSE(g_needKey.load());
    EXPECT_EQ(enc.forced, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(sent.back()[5], 3);
    // A failed ordinary picture asks for nothing.
    enc.failEncode = true;
    EXPECT_EQ(frame(), 0u);
    EXPECT_FALSE(g_needKey.load());
}

TEST_F(Compositor, FailedOpenIsRetriedOnceASecondAndLoggedOncePerConfiguration) {
    enc.failOpen = true;
    SwapSet s = makeSet(1664, 1792, kFmtRgba);
    for (int i = 0; i < 270; i++) {  // three seconds at 90 frames a second
        submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
        EXPECT_EQ(present(), 0u);
        // 91 steps of 11 ms reach 1001 ms, the first time the retry wait has passed.
        now += 11;
    }
    EXPECT_EQ(enc.opens.size(), 3u);  // at 0, 1001 and 2002 ms
    EXPECT_EQ(enc.openLogged, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(linesWith("encoder open failed"), Strings{"encoder open failed 3328x1792"});
    // A new configuration from the host is tried at once and logged again.
    g_cfgGen.fetch_add(1);
    submit(s.rSharedTextureHandles[0], s.rSharedTextureHandles[1]);
    present();
    EXPECT_EQ(enc.opens.size(), 4u);
    EXPECT_EQ(enc.openLogged.back(), true);
    EXPECT_EQ(linesWith("encoder open failed").size(), 2u);
    // So is another eye size, and success ends the waiting.
    enc.failOpen = false;
    // A new eye size is a different attempt, so it opens at once despite the recent failure.
    SwapSet t = makeSet(1000, 1000, kFmtRgba);
    submit(t.rSharedTextureHandles[0], t.rSharedTextureHandles[1]);
    EXPECT_EQ(present(), 1u);
    EXPECT_EQ(enc.opens.size(), 5u);
}

// SteamVR may destroy sets on one thread while its present thread is in Present: the textures
// a frame uses stay alive until its copy is done (ASan reports a use after free otherwise, and a
// freed CPU texture leaves its mark in the picture).
TEST_F(Compositor, DestroyRacingPresentFreesNothingInUse) {
    std::atomic<uint64_t> current[2] = {0, 0};
    std::atomic<bool> stop{false};
    auto first = makeSet(64, 64, kFmtRgba, 5);
    current[0] = first.rSharedTextureHandles[0];
    current[1] = first.rSharedTextureHandles[1];
    // Sets are created, filled and destroyed here while the main thread presents whichever handles
    // were published last; round parity alternates between the two destroy paths.
    std::thread churn([&] {
        for (int round = 0; round < 400; round++) {
            SwapSet s = makeSet(64, 64, kFmtRgba, uint32_t(10 + round % 3));
            for (uint64_t h : s.rSharedTextureHandles) {
                auto t = gpu.textureOf(h);
                if (t) t->fill(0, 0, 64, 64, 0x11223344);
            }
            current[0] = s.rSharedTextureHandles[0];
            current[1] = s.rSharedTextureHandles[1];
            std::this_thread::yield();
            if (round % 2) dm.DestroySwapTextureSet(s.rSharedTextureHandles[2]);
            else dm.DestroyAllSwapTextureSets(uint32_t(10 + round % 3));
        }
        stop = true;
    });
    int frames = 0;
    while (!stop.load()) {
        submit(current[0].load(), current[1].load());
        dm.Present(0);
        // Emptied every frame so the queue never fills during the loop.
        clearSendQueue();
        frames++;
    }
    churn.join();
    EXPECT_GT(frames, 0);
    EXPECT_FALSE(enc.sawFreedPixels);
    // Only pid 5's first set remains; removing it must empty both the set list and the texture
    // map.
    dm.DestroyAllSwapTextureSets(5);
    EXPECT_EQ(dm.setCount(), 0u);
    EXPECT_EQ(dm.textureCount(), 0u);
}

}  // namespace
}  // namespace zc::vrd
