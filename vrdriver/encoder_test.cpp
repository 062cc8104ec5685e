// The encoder over a fake NVENC runtime: the function table a loader by name hands it, every call
// it makes with its settings, what it logs, and what it gives back on each failure. The fake
// checks the version stamp of every structure it is handed, as the real runtime does.
#include <gtest/gtest.h>

#include <nvEncodeAPI.h>

#include <cstring>
#include <map>

#include "vrdriver/direct_mode.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/encoder.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/gpu.h"
#include "vrdriver/gpu_compositor_cpu.h"
#include "vrdriver/link.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

using test::LogFile;
using Strings = std::vector<std::string>;

bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the fake runtime was asked, and how it answers.
struct NvRuntime {
    Strings calls;
    std::map<std::string, NVENCSTATUS> fail;  // by function name
    void* sessionOnFailure = nullptr;          // what a failing open hands back
    bool createFails = false;
    NV_ENC_PIC_TYPE outType = NV_ENC_PIC_TYPE_P;
    std::vector<uint8_t> output = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    int liveSessions = 0, liveRegistrations = 0, liveBuffers = 0, mapped = 0, locked = 0;
    bool badVersion = false;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    GUID presetCodec{}, presetGuid{};
    NV_ENC_TUNING_INFO tuning{};
    NV_ENC_INITIALIZE_PARAMS init{};
    NV_ENC_CONFIG config{};  // the configuration init pointed to
    NV_ENC_REGISTER_RESOURCE reg{};
    NV_ENC_PIC_PARAMS pic{};
};
NvRuntime* rt = nullptr;

int kSession, kRegistered, kBitstream, kMapped;  // addresses as handles

NVENCSTATUS step(const std::string& name, uint32_t version = 0, uint32_t want = 0) {
    rt->calls.push_back(name);
    if (version != want) rt->badVersion = true;
    auto it = rt->fail.find(name);
    return it == rt->fail.end() ? NV_ENC_SUCCESS : it->second;
}

NVENCSTATUS NVENCAPI openSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** enc) {
    rt->open = *p;
    NVENCSTATUS st = step("open", p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER);
    if (st != NV_ENC_SUCCESS) {
        *enc = rt->sessionOnFailure;
        if (*enc) rt->liveSessions++;
        return st;
    }
    *enc = &kSession;
    rt->liveSessions++;
    return st;
}
NVENCSTATUS NVENCAPI presetConfig(void* enc, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                  NV_ENC_PRESET_CONFIG* out) {
    rt->presetCodec = codec, rt->presetGuid = preset, rt->tuning = tuning;
    NVENCSTATUS st = step("preset", out->version, NV_ENC_PRESET_CONFIG_VER);
    if (out->presetCfg.version != NV_ENC_CONFIG_VER || enc != &kSession) rt->badVersion = true;
    // Values the driver must change, and one it must keep.
    out->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    out->presetCfg.gopLength = 250;
    out->presetCfg.frameIntervalP = 3;
    out->presetCfg.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
    out->presetCfg.encodeCodecConfig.hevcConfig.idrPeriod = 250;
    return st;
}
NVENCSTATUS NVENCAPI initialize(void*, NV_ENC_INITIALIZE_PARAMS* p) {
    rt->init = *p;
    if (p->encodeConfig) rt->config = *p->encodeConfig;
    return step("init", p->version, NV_ENC_INITIALIZE_PARAMS_VER);
}
NVENCSTATUS NVENCAPI registerResource(void*, NV_ENC_REGISTER_RESOURCE* p) {
    rt->reg = *p;
    NVENCSTATUS st = step("register", p->version, NV_ENC_REGISTER_RESOURCE_VER);
    if (st == NV_ENC_SUCCESS) p->registeredResource = &kRegistered, rt->liveRegistrations++;
    return st;
}
NVENCSTATUS NVENCAPI unregisterResource(void*, NV_ENC_REGISTERED_PTR r) {
    if (r == &kRegistered) rt->liveRegistrations--;
    return step("unregister");
}
NVENCSTATUS NVENCAPI createBitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    NVENCSTATUS st = step("bitstream", p->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER);
    if (st == NV_ENC_SUCCESS) p->bitstreamBuffer = &kBitstream, rt->liveBuffers++;
    return st;
}
NVENCSTATUS NVENCAPI destroyBitstream(void*, NV_ENC_OUTPUT_PTR b) {
    if (b == &kBitstream) rt->liveBuffers--;
    return step("destroy bitstream");
}
NVENCSTATUS NVENCAPI destroyEncoder(void* enc) {
    if (enc == &kSession || enc == rt->sessionOnFailure) rt->liveSessions--;
    return step("destroy");
}
NVENCSTATUS NVENCAPI mapInput(void*, NV_ENC_MAP_INPUT_RESOURCE* p) {
    NVENCSTATUS st = step("map", p->version, NV_ENC_MAP_INPUT_RESOURCE_VER);
    if (p->registeredResource != &kRegistered) rt->badVersion = true;
    if (st == NV_ENC_SUCCESS) {
        p->mappedResource = &kMapped;
        p->mappedBufferFmt = rt->reg.bufferFormat;
        rt->mapped++;
    }
    return st;
}
NVENCSTATUS NVENCAPI unmapInput(void*, NV_ENC_INPUT_PTR p) {
    if (p == &kMapped) rt->mapped--;
    return step("unmap");
}
NVENCSTATUS NVENCAPI encodePicture(void*, NV_ENC_PIC_PARAMS* p) {
    rt->pic = *p;
    return step("encode", p->version, NV_ENC_PIC_PARAMS_VER);
}
NVENCSTATUS NVENCAPI lockBitstream(void*, NV_ENC_LOCK_BITSTREAM* p) {
    NVENCSTATUS st = step("lock", p->version, NV_ENC_LOCK_BITSTREAM_VER);
    if (st != NV_ENC_SUCCESS) return st;
    if (p->outputBitstream != &kBitstream || p->doNotWait) rt->badVersion = true;
    p->bitstreamBufferPtr = rt->output.data();
    p->bitstreamSizeInBytes = uint32_t(rt->output.size());
    p->pictureType = rt->outType;
    rt->locked++;
    return st;
}
NVENCSTATUS NVENCAPI unlockBitstream(void*, NV_ENC_OUTPUT_PTR b) {
    if (b == &kBitstream) rt->locked--;
    return step("unlock");
}

NVENCSTATUS NVENCAPI createInstance(NV_ENCODE_API_FUNCTION_LIST* fn) {
    rt->calls.push_back("create instance");
    if (fn->version != NV_ENCODE_API_FUNCTION_LIST_VER) rt->badVersion = true;
    if (rt->createFails) return NV_ENC_ERR_INVALID_VERSION;
    fn->nvEncOpenEncodeSessionEx = openSession;
    fn->nvEncGetEncodePresetConfigEx = presetConfig;
    fn->nvEncInitializeEncoder = initialize;
    fn->nvEncRegisterResource = registerResource;
    fn->nvEncUnregisterResource = unregisterResource;
    fn->nvEncCreateBitstreamBuffer = createBitstream;
    fn->nvEncDestroyBitstreamBuffer = destroyBitstream;
    fn->nvEncDestroyEncoder = destroyEncoder;
    fn->nvEncMapInputResource = mapInput;
    fn->nvEncUnmapInputResource = unmapInput;
    fn->nvEncEncodePicture = encodePicture;
    fn->nvEncLockBitstream = lockBitstream;
    fn->nvEncUnlockBitstream = unlockBitstream;
    return NV_ENC_SUCCESS;
}

// Loads only the libraries it has, by name, and counts the attempts.
struct FakeLoader final : RuntimeLoader {
    std::map<std::string, std::map<std::string, void*>> libraries;
    Strings loads;
    void* load(const char* name) override {
        loads.push_back(name);
        auto it = libraries.find(name);
        return it == libraries.end() ? nullptr : &it->second;
    }
    void* symbol(void* lib, const char* name) override {
        auto& exports = *static_cast<std::map<std::string, void*>*>(lib);
        auto it = exports.find(name);
        return it == exports.end() ? nullptr : it->second;
    }
};

struct Nvenc : ::testing::Test {
    LogFile log;
    NvRuntime runtime;
    FakeLoader loader;
    CpuCompositorGpu gpu;
    Encoder enc{gpu, loader};
    int texturesBefore = CpuTexture::alive.load();

    void SetUp() override {
        rt = &runtime;
        g_vendor = kVendorNvidia;
        loader.libraries["nvEncodeAPI64.dll"]["NvEncodeAPICreateInstance"] = reinterpret_cast<void*>(createInstance);
    }
    void TearDown() override {
        enc.close();
        EXPECT_EQ(CpuTexture::alive.load(), texturesBefore);
        EXPECT_EQ(runtime.liveSessions, 0);
        EXPECT_EQ(runtime.liveRegistrations, 0);
        EXPECT_EQ(runtime.liveBuffers, 0);
        EXPECT_FALSE(runtime.badVersion);
        rt = nullptr;
        g_vendor = 0;
    }
};

constexpr EncoderConfig kDefaultHevc{3328, 1792, kFmtRgba, 90, 80000, 1};

TEST(RateNumbers, TwoFramesOfBitsForTheBuffer) {
    EXPECT_EQ(encoderBitRate(30000), 30000000u);
    EXPECT_EQ(encoderBufferBits(30000, 90), 666666u);
    EXPECT_EQ(encoderBufferBits(80000, 90), 1777776u);
    EXPECT_EQ(encoderBitRate(400000), 400000000u);
}

TEST_F(Nvenc, HevcOpenCallsAndSettings) {
    ASSERT_TRUE(enc.open(kDefaultHevc));
    EXPECT_EQ(runtime.calls, (Strings{"create instance", "open", "preset", "init", "register", "bitstream"}));
    EXPECT_EQ(log.lines(), Strings{"encoder ready: 3328x1792 HEVC 80000 kbps 90 fps"});
    ASSERT_NE(enc.config(), nullptr);
    EXPECT_EQ(*enc.config(), kDefaultHevc);
    EXPECT_EQ(gpu.ops().back(), "encoder texture 3328x1792 fmt 28");

    EXPECT_EQ(runtime.open.deviceType, NV_ENC_DEVICE_TYPE_DIRECTX);
    EXPECT_EQ(runtime.open.device, gpu.device());
    EXPECT_EQ(runtime.open.apiVersion, uint32_t(NVENCAPI_VERSION));
    EXPECT_EQ(runtime.open.apiVersion, 11u | 1u << 24);

    EXPECT_TRUE(same(runtime.presetCodec, NV_ENC_CODEC_HEVC_GUID));
    EXPECT_TRUE(same(runtime.presetGuid, NV_ENC_PRESET_P1_GUID));
    EXPECT_EQ(runtime.tuning, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);

    const NV_ENC_INITIALIZE_PARAMS& i = runtime.init;
    EXPECT_TRUE(same(i.encodeGUID, NV_ENC_CODEC_HEVC_GUID));
    EXPECT_TRUE(same(i.presetGUID, NV_ENC_PRESET_P1_GUID));
    EXPECT_EQ(std::vector<uint32_t>({i.encodeWidth, i.encodeHeight, i.darWidth, i.darHeight}),
              std::vector<uint32_t>({3328, 1792, 3328, 1792}));
    EXPECT_EQ(i.frameRateNum, 90u);
    EXPECT_EQ(i.frameRateDen, 1u);
    EXPECT_EQ(i.enableEncodeAsync, 0u);
    EXPECT_EQ(i.enablePTD, 1u);
    EXPECT_EQ(i.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_EQ(i.maxEncodeWidth, 0u);
    EXPECT_EQ(i.enableSubFrameWrite, 0u);

    const NV_ENC_CONFIG& c = runtime.config;
    EXPECT_EQ(c.version, uint32_t(NV_ENC_CONFIG_VER));
    EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
    EXPECT_EQ(c.rcParams.averageBitRate, 80000000u);
    EXPECT_EQ(c.rcParams.maxBitRate, 80000000u);
    EXPECT_EQ(c.rcParams.vbvBufferSize, 1777776u);
    EXPECT_EQ(c.rcParams.vbvInitialDelay, 1777776u);
    EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(c.frameIntervalP, 1);
    EXPECT_TRUE(same(c.profileGUID, NV_ENC_HEVC_PROFILE_MAIN_GUID));  // the preset's
    const NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
    EXPECT_EQ(h.outputAUD, 1u);
    EXPECT_EQ(h.repeatSPSPPS, 1u);
    EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
    const NV_ENC_CONFIG_HEVC_VUI_PARAMETERS& v = h.hevcVUIParameters;
    EXPECT_EQ(std::vector<uint32_t>({v.videoSignalTypePresentFlag, v.colourDescriptionPresentFlag, v.colourPrimaries,
                                     v.transferCharacteristics, v.colourMatrix}),
              std::vector<uint32_t>({1, 1, 1, 1, 1}));

    const NV_ENC_REGISTER_RESOURCE& r = runtime.reg;
    EXPECT_EQ(r.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX);
    EXPECT_EQ(r.width, 3328u);
    EXPECT_EQ(r.height, 1792u);
    EXPECT_EQ(r.pitch, 0u);
    EXPECT_EQ(r.subResourceIndex, 0u);
    EXPECT_EQ(r.resourceToRegister, enc.input()->native());
    EXPECT_EQ(r.bufferUsage, NV_ENC_INPUT_IMAGE);
    EXPECT_EQ(r.bufferFormat, NV_ENC_BUFFER_FORMAT_ABGR);
}

TEST_F(Nvenc, H264SettingsAndTheBgraBufferFormat) {
    ASSERT_TRUE(enc.open({1280, 720, kFmtBgra, 90, 30000, 0}));
    EXPECT_EQ(log.lines(), Strings{"encoder ready: 1280x720 H.264 30000 kbps 90 fps"});
    EXPECT_TRUE(same(runtime.presetCodec, NV_ENC_CODEC_H264_GUID));
    EXPECT_TRUE(same(runtime.init.encodeGUID, NV_ENC_CODEC_H264_GUID));
    const NV_ENC_CONFIG& c = runtime.config;
    EXPECT_TRUE(same(c.profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID));
    EXPECT_EQ(c.rcParams.vbvBufferSize, 666666u);
    EXPECT_EQ(c.rcParams.averageBitRate, 30000000u);
    const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
    EXPECT_EQ(h.outputAUD, 1u);
    EXPECT_EQ(h.repeatSPSPPS, 1u);
    EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(h.h264VUIParameters.colourMatrix, 1u);
    EXPECT_EQ(h.h264VUIParameters.videoSignalTypePresentFlag, 1u);
    EXPECT_EQ(runtime.reg.bufferFormat, NV_ENC_BUFFER_FORMAT_ARGB);
}

TEST_F(Nvenc, EncodeMapsEncodesLocksAndForcesAnIdrWithParameterSets) {
    ASSERT_TRUE(enc.open(kDefaultHevc));
    runtime.calls.clear();
    std::vector<uint8_t> out;
    bool key = true;
    runtime.outType = NV_ENC_PIC_TYPE_P;
    ASSERT_TRUE(enc.encode(false, out, key));
    EXPECT_EQ(runtime.calls, (Strings{"map", "encode", "lock", "unlock", "unmap"}));
    EXPECT_EQ(out, runtime.output);
    EXPECT_FALSE(key);
    const NV_ENC_PIC_PARAMS& p = runtime.pic;
    EXPECT_EQ(p.encodePicFlags, 0u);
    EXPECT_EQ(p.inputWidth, 3328u);
    EXPECT_EQ(p.inputHeight, 1792u);
    EXPECT_EQ(p.inputBuffer, &kMapped);
    EXPECT_EQ(p.outputBitstream, &kBitstream);
    EXPECT_EQ(p.bufferFmt, NV_ENC_BUFFER_FORMAT_ABGR);
    EXPECT_EQ(p.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
    EXPECT_EQ(p.inputTimeStamp, 0u);

    for (NV_ENC_PIC_TYPE t : {NV_ENC_PIC_TYPE_IDR, NV_ENC_PIC_TYPE_I}) {
        runtime.outType = t;
        ASSERT_TRUE(enc.encode(true, out, key));
        EXPECT_EQ(runtime.pic.encodePicFlags, uint32_t(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS));
        EXPECT_EQ(runtime.pic.encodePicFlags, 6u);
        EXPECT_TRUE(key);
    }
    EXPECT_EQ(runtime.mapped, 0);
    EXPECT_EQ(runtime.locked, 0);
}

TEST_F(Nvenc, EncodeFailuresUnmapAndSayWhatFailed) {
    ASSERT_TRUE(enc.open(kDefaultHevc));
    std::vector<uint8_t> out;
    bool key;
    runtime.fail = {{"map", NV_ENC_ERR_MAP_FAILED}};
    EXPECT_FALSE(enc.encode(true, out, key));
    runtime.fail = {{"encode", NV_ENC_ERR_ENCODER_BUSY}};
    EXPECT_FALSE(enc.encode(true, out, key));
    runtime.fail = {{"lock", NV_ENC_ERR_LOCK_BUSY}};
    EXPECT_FALSE(enc.encode(true, out, key));
    EXPECT_EQ(runtime.mapped, 0);
    char want[64];
    std::snprintf(want, sizeof want, "nvEncEncodePicture failed %d", int(NV_ENC_ERR_ENCODER_BUSY));
    EXPECT_EQ(log.lines(), (Strings{"encoder ready: 3328x1792 HEVC 80000 kbps 90 fps", want}));
    EXPECT_NE(enc.config(), nullptr);  // an encode failure leaves the encoder open
}

TEST_F(Nvenc, EachOpenFailureIsOneLineAndLeavesNothingOpen) {
    struct Case {
        const char* step;
        const char* line;
        Strings closing;  // calls after the failing one
    };
    const Case cases[] = {
        {"open", "nvEncOpenEncodeSessionEx failed 10", {}},
        {"preset", "nvEncGetEncodePresetConfigEx failed 10", {"destroy"}},
        {"init", "nvEncInitializeEncoder failed 10", {"destroy"}},
        {"register", "nvEncRegisterResource failed 10", {"destroy"}},
        {"bitstream", "nvEncCreateBitstreamBuffer failed 10", {"unregister", "destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        LogFile caseLog;
        runtime.calls.clear();
        runtime.fail = {{c.step, NV_ENC_ERR_OUT_OF_MEMORY}};
        EXPECT_FALSE(enc.open(kDefaultHevc));
        EXPECT_EQ(caseLog.lines(), Strings{c.line});
        auto at = std::find(runtime.calls.begin(), runtime.calls.end(), c.step);
        ASSERT_NE(at, runtime.calls.end());
        EXPECT_EQ(Strings(at + 1, runtime.calls.end()), c.closing);
        EXPECT_EQ(enc.config(), nullptr);
        EXPECT_EQ(enc.input(), nullptr);
        EXPECT_EQ(CpuTexture::alive.load(), texturesBefore);
        EXPECT_EQ(runtime.liveSessions, 0);
        EXPECT_EQ(runtime.liveRegistrations, 0);
    }
    runtime.fail.clear();
    EXPECT_TRUE(enc.open(kDefaultHevc));
    EXPECT_EQ(loader.loads.size(), 1u);  // the runtime is loaded once and kept
}

TEST_F(Nvenc, SessionHandedBackWithAFailureIsDestroyed) {
    static int failedSession;
    runtime.sessionOnFailure = &failedSession;
    runtime.fail = {{"open", NV_ENC_ERR_NO_ENCODE_DEVICE}};
    for (int i = 0; i < 3; i++) EXPECT_FALSE(enc.open(kDefaultHevc));
    EXPECT_EQ(runtime.liveSessions, 0);
    EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "destroy"), 3);
    EXPECT_EQ(log.lines(), Strings(3, "nvEncOpenEncodeSessionEx failed 1"));
}

TEST_F(Nvenc, ReopenDestroysTheFirstEncoderBeforeMakingTheNext) {
    ASSERT_TRUE(enc.open(kDefaultHevc));
    void* firstTexture = enc.input()->native();
    runtime.calls.clear();
    EncoderConfig other = kDefaultHevc;
    other.kbps = 50000;
    ASSERT_TRUE(enc.open(other));
    EXPECT_EQ(runtime.calls,
              (Strings{"destroy bitstream", "unregister", "destroy", "open", "preset", "init", "register", "bitstream"}));
    EXPECT_EQ(runtime.config.rcParams.averageBitRate, 50000000u);
    EXPECT_EQ(runtime.liveSessions, 1);
    EXPECT_NE(enc.input()->native(), firstTexture);
    EXPECT_EQ(CpuTexture::alive.load(), texturesBefore + 1);  // the first input texture is gone
}

TEST_F(Nvenc, MissingRuntimeAndFailingEntryPoint) {
    FakeLoader none;
    Encoder bare{gpu, none};
    EXPECT_FALSE(bare.open(kDefaultHevc));
    EXPECT_FALSE(bare.open(kDefaultHevc, false));  // quiet
    EXPECT_EQ(none.loads, Strings(2, "nvEncodeAPI64.dll"));  // tried again at each open
    EXPECT_EQ(log.lines(), Strings{"nvEncodeAPI64.dll not found (an NVIDIA graphics card is required)"});

    runtime.createFails = true;
    EXPECT_FALSE(enc.open(kDefaultHevc));
    runtime.createFails = false;
    EXPECT_TRUE(enc.open(kDefaultHevc));  // a failed start is tried again from the loading on
    EXPECT_EQ(loader.loads, Strings(2, "nvEncodeAPI64.dll"));
    EXPECT_EQ(log.lines()[1], "NvEncodeAPICreateInstance failed");

    FakeLoader noEntry;
    noEntry.libraries["nvEncodeAPI64.dll"] = {};
    Encoder noEntryEnc{gpu, noEntry};
    EXPECT_FALSE(noEntryEnc.open(kDefaultHevc));
    EXPECT_EQ(log.lines().back(), "NvEncodeAPICreateInstance failed");
}

TEST_F(Nvenc, InputTextureFailure) {
    gpu.failEncoderTexture = true;
    EXPECT_FALSE(enc.open(kDefaultHevc));
    EXPECT_EQ(log.lines(), Strings{"create SBS texture failed"});
    EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "open"), 0);
}

TEST_F(Nvenc, OtherVendorsGoToAmf) {
    g_vendor = kVendorIntel;
    EXPECT_FALSE(enc.open(kDefaultHevc));
    EXPECT_EQ(log.lines(), Strings{"amfrt64.dll not found (AMD graphics driver missing)"});
    EXPECT_EQ(loader.loads, Strings{"amfrt64.dll"});
}

// The compositor with the real encoder over the fake runtime.
struct CompositorWithNvenc : Nvenc {
    uint64_t now = 5000000;
    DirectMode dm{gpu, enc, [this] { return now; }};
    void SetUp() override {
        Nvenc::SetUp();
        clearInterfaceCache();
        g_encOn = true;
        g_hevc = 1;
        g_kbps = 80000;
        g_cfgGen = 0;
        clearSendQueue();
    }
    void TearDown() override {
        g_encOn = false;
        clearSendQueue();
        dm.DestroyAllSwapTextureSets(1);
        Nvenc::TearDown();
    }
    vr::IVRDriverDirectModeComponent::SwapTextureSet_t set() {
        vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t d{1664, 1792, kFmtRgbaSrgb, 1};
        vr::IVRDriverDirectModeComponent::SwapTextureSet_t s{};
        dm.CreateSwapTextureSet(1, &d, &s);
        return s;
    }
    void frame(const vr::IVRDriverDirectModeComponent::SwapTextureSet_t& s) {
        vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t layer[2] = {};
        layer[0].hTexture = s.rSharedTextureHandles[0];
        layer[1].hTexture = s.rSharedTextureHandles[1];
        layer[0].bounds = layer[1].bounds = {0, 0, 1, 1};
        dm.SubmitLayer(layer);
        dm.Present(0);
    }
    Strings encoderLines() {
        Strings out;
        for (const std::string& l : log.lines())
            if (l.find("stats") == std::string::npos && l.find("swap set") == std::string::npos &&
                l.find("present pose") == std::string::npos)
                out.push_back(l);
        return out;
    }
};

TEST_F(CompositorWithNvenc, DefaultEyePairOpensOnceAndSendsKeyFrameFirst) {
    auto s = set();
    runtime.outType = NV_ENC_PIC_TYPE_IDR;
    frame(s);
    runtime.outType = NV_ENC_PIC_TYPE_P;
    frame(s);
    EXPECT_EQ(encoderLines(), Strings{"encoder ready: 3328x1792 HEVC 80000 kbps 90 fps"});
    std::vector<LinkMessage> q = sendQueueSnapshot();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0][5], 3);  // HEVC, key
    EXPECT_EQ(q[1][5], 2);
    EXPECT_EQ(std::vector<uint8_t>(q[0].begin() + 34, q[0].end()), runtime.output);
    EXPECT_EQ(runtime.reg.bufferFormat, NV_ENC_BUFFER_FORMAT_ABGR);  // sRGB swap textures as RGBA
    EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "open"), 1);
}

TEST_F(CompositorWithNvenc, WithoutTheRuntimeOneAttemptASecondAndOnePairOfLines) {
    FakeLoader none;
    Encoder bare{gpu, none};
    DirectMode lonely{gpu, bare, [this] { return now; }};
    vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t d{1664, 1792, kFmtRgba, 1};
    vr::IVRDriverDirectModeComponent::SwapTextureSet_t s{};
    lonely.CreateSwapTextureSet(1, &d, &s);
    for (int i = 0; i < 90; i++) {
        vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t layer[2] = {};
        layer[0].hTexture = s.rSharedTextureHandles[0];
        layer[1].hTexture = s.rSharedTextureHandles[1];
        layer[0].bounds = layer[1].bounds = {0, 0, 1, 1};
        lonely.SubmitLayer(layer);
        lonely.Present(0);
        now += 1000 / 90;
    }
    EXPECT_EQ(none.loads.size(), 1u);
    EXPECT_EQ(encoderLines(), (Strings{"nvEncodeAPI64.dll not found (an NVIDIA graphics card is required)",
                                       "encoder open failed 3328x1792"}));
    now += 1000;
    vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t layer[2] = {};
    layer[0].hTexture = s.rSharedTextureHandles[0];
    layer[1].hTexture = s.rSharedTextureHandles[1];
    layer[0].bounds = layer[1].bounds = {0, 0, 1, 1};
    lonely.SubmitLayer(layer);
    lonely.Present(0);
    EXPECT_EQ(none.loads.size(), 2u);  // a second later, tried again without a word
    EXPECT_EQ(encoderLines().size(), 2u);
    EXPECT_TRUE(sendQueueSnapshot().empty());
    lonely.DestroyAllSwapTextureSets(1);
}

}  // namespace
}  // namespace zc::vrd
