// Drives each stand-in runtime through its own API on Wine's Direct3D 11, the way the driver's
// encoder does: a texture made here with two coloured halves goes in, access units come out.
// The units are written to files that decode_check.py (the next ctest step) decodes with
// ffmpeg and compares with the colours; here the record lines and the stream's shape are
// checked.
#include <windows.h>
#include <d3d11.h>
#include <nvEncodeAPI.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/encoder-standin/nal_types.h"
#include "vrdriver/amf/amf.h"

namespace {

using zc::encstandin::nalTypes;

constexpr int kWidth = 200;  // not a multiple of 16: the stream crops
// 120 is not a multiple of 16 either.
constexpr int kHeight = 120;
struct Rgb {
    uint8_t r, g, b;
};
// Both colours also go into each .expect file, where decode_check.py compares the decoded halves
// with them.
constexpr Rgb kLeft{200, 30, 40};
constexpr Rgb kRight{20, 180, 220};

// ZC_BUILD is taken as a Unix path and reached through Z:; without it the files go to ./out. A
// failure to create the directory is not reported here.
std::string outDir() {
    const char* build = std::getenv("ZC_BUILD");
    std::string dir = build ? std::string("Z:") + build + "/tools/encoder-standin/out" : "out";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// A file that cannot be opened yields an empty string, so with no record every find() check fails
// instead of the test crashing.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What decode_check.py needs to judge a stream file.
void writeExpectation(const std::string& name, const char* codec, const std::vector<int>& keys, int width = kWidth,
                      int height = kHeight) {
    // Example for a forced IDR followed by an ordinary H.264 picture: "codec h264", "size 200
    // 120", "keys 1 0", then the left and right colours as decimal RGB.
    std::ofstream f(outDir() + "/" + name + ".expect", std::ios::trunc);
    f << "codec " << codec << "\nsize " << width << " " << height << "\nkeys";
    for (int k : keys) f << " " << k;
    f << "\nleft " << int(kLeft.r) << " " << int(kLeft.g) << " " << int(kLeft.b) << "\nright " << int(kRight.r) << " "
      << int(kRight.g) << " " << int(kRight.b) << "\n";
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised name such as EncodesTheRegisteredTextureAndRecordsTheSettings/nvenc_h264
        // becomes the file EncodesTheRegisteredTextureAndRecordsTheSettings_nvenc_h264.record.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';  // parameterised tests are named Test/param
        record_ = outDir() + "/" + name + ".record";
        // Deleting the file first and pointing ZC_ENC_RECORD at it make record() see only this
        // test's lines; clearing ZC_ENC_FAIL keeps an earlier test's injection out.
        DeleteFileA(record_.c_str());
        SetEnvironmentVariableA("ZC_ENC_RECORD", record_.c_str());
        SetEnvironmentVariableA("ZC_ENC_FAIL", nullptr);
        // A fatal failure here makes gtest skip the test body, so the tests use dev_ and ctx_
        // without checks.
        ASSERT_HRESULT_SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                                   &dev_, nullptr, &ctx_));
    }
    // Each pointer may still be null when SetUp or makeTexture stopped early, hence the checks.
    void TearDown() override {
        if (tex_) tex_->Release();
        if (ctx_) ctx_->Release();
        if (dev_) dev_->Release();
    }

    // A render-target texture like the driver's side-by-side one, left half kLeft, right kRight.
    void makeTexture(DXGI_FORMAT format, int width = kWidth, int height = kHeight) {
        // Bytes are stored in the format's memory order, B,G,R,A or R,G,B,A, so both formats hold
        // the same colours; at width 200, columns 0-99 get kLeft and columns 100-199 get kRight.
        const bool bgra = format == DXGI_FORMAT_B8G8R8A8_UNORM;
        std::vector<uint8_t> px(size_t(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Rgb c = x < width / 2 ? kLeft : kRight;
                uint8_t* p = &px[(size_t(y) * width + x) * 4];
                p[0] = bgra ? c.b : c.r;
                p[1] = c.g;
                p[2] = bgra ? c.r : c.b;
                p[3] = 255;
            }
        }
        D3D11_TEXTURE2D_DESC d{};
        d.Width = width;
        d.Height = height;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = format;
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        // Rows are packed at 4 bytes per pixel; the slice pitch is not used for a 2D texture.
        D3D11_SUBRESOURCE_DATA init{px.data(), UINT(width * 4), 0};
        ASSERT_HRESULT_SUCCEEDED(dev_->CreateTexture2D(&d, &init, &tex_));
    }

    std::string record() const { return readAll(record_); }

    // What the driver asks for when it opens a session on this device.
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS openParams() const {
        // Fields that are not set stay zero from the value-initialisation; the record expects
        // device=set and api=11.1 from these values.
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
        open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
        open.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
        open.device = dev_;
        open.apiVersion = NVENCAPI_VERSION;
        return open;
    }

    std::string record_;
    ID3D11Device* dev_ = nullptr;
    ID3D11DeviceContext* ctx_ = nullptr;
    ID3D11Texture2D* tex_ = nullptr;
};

template <typename Fn>
Fn entry(HMODULE lib, const char* name) {
    // GetProcAddress returns FARPROC; the cast through void* yields the wanted function pointer
    // type, or null when the export is missing.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

HMODULE loadStandin(const wchar_t* name) {
    // Found beside this test, where the build puts the stand-ins; the system has no such runtime.
    return LoadLibraryW(name);
}

// ---------------------------------------------------------------- NVENC

struct NvencCase {
    // Used both as the parameter's test name and as the base name of the stream and .expect files.
    const char* name;
    bool hevc;
    DXGI_FORMAT format;
    // The stream size, which is kWidth x kHeight unless a case sets it.
    int width = kWidth;
    int height = kHeight;
};

class NvencStandin : public StandinTest, public ::testing::WithParamInterface<NvencCase> {};

TEST_P(NvencStandin, EncodesTheRegisteredTextureAndRecordsTheSettings) {
    const NvencCase c = GetParam();
    makeTexture(c.format, c.width, c.height);
    HMODULE lib = loadStandin(L"nvEncodeAPI64.dll");
    ASSERT_NE(lib, nullptr);
    auto create = entry<NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*)>(lib, "NvEncodeAPICreateInstance");
    ASSERT_NE(create, nullptr);
    NV_ENCODE_API_FUNCTION_LIST nv{};
    nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // The function list must carry its version before the call; a wrong one is refused, as the
    // version test below shows.
    ASSERT_EQ(create(&nv), NV_ENC_SUCCESS);

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open = openParams();
    void* enc = nullptr;
    // On success enc holds the session that every later call takes.
    ASSERT_EQ(nv.nvEncOpenEncodeSessionEx(&open, &enc), NV_ENC_SUCCESS);

    const GUID codec = c.hevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    // The record expects tuning=3 for this tuning value in both the preset line and the init line.
    ASSERT_EQ(nv.nvEncGetEncodePresetConfigEx(enc, codec, NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
                                              &preset),
              NV_ENC_SUCCESS);
    // Starts from the preset's configuration and overrides the fields that the expected init line
    // lists, from rc=CBR to idr-period.
    NV_ENC_CONFIG cfg = preset.presetCfg;
    cfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    cfg.rcParams.averageBitRate = cfg.rcParams.maxBitRate = 30000000;
    // 666666 bits is about two frames at 30 Mbit/s and 90 fps, where 30000000 / 90 = 333333 bits
    // per frame.
    cfg.rcParams.vbvBufferSize = cfg.rcParams.vbvInitialDelay = 666666;
    // The infinite length shows in the record as 4294967295, the largest 32-bit value.
    cfg.gopLength = NVENC_INFINITE_GOPLENGTH;
    // An interval of 1 means no B pictures, so every encode call has a picture to lock.
    cfg.frameIntervalP = 1;
    if (c.hevc) {
        // The record expects aud=1 and repeat-headers=1 from these fields.
        cfg.encodeCodecConfig.hevcConfig.outputAUD = 1;
        cfg.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
        cfg.encodeCodecConfig.hevcConfig.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    } else {
        cfg.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
        cfg.encodeCodecConfig.h264Config.outputAUD = 1;
        cfg.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
        cfg.encodeCodecConfig.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        cfg.encodeCodecConfig.h264Config.h264VUIParameters.videoSignalTypePresentFlag = 1;
        cfg.encodeCodecConfig.h264Config.h264VUIParameters.colourDescriptionPresentFlag = 1;
        cfg.encodeCodecConfig.h264Config.h264VUIParameters.colourPrimaries = 1;
        cfg.encodeCodecConfig.h264Config.h264VUIParameters.transferCharacteristics = 1;
        cfg.encodeCodecConfig.h264Config.h264VUIParameters.colourMatrix = 1;
    }
    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = codec;
    init.presetGUID = NV_ENC_PRESET_P1_GUID;
    // The display aspect equals the picture size and is recorded as dar=WxH, for example
    // dar=200x120.
    init.encodeWidth = init.darWidth = c.width;
    init.encodeHeight = init.darHeight = c.height;
    init.frameRateNum = 90;
    init.frameRateDen = 1;
    // With the picture-type decision left to the encoder, only the FORCEIDR flag asks for an IDR;
    // the record expects ptd=1.
    init.enablePTD = 1;
    init.encodeConfig = &cfg;
    init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    ASSERT_EQ(nv.nvEncInitializeEncoder(enc, &init), NV_ENC_SUCCESS);

    // B8G8R8A8 textures are registered as ARGB and R8G8B8A8 textures as ABGR; the record's format=
    // name and the later mappedBufferFmt check both follow this choice.
    const NV_ENC_BUFFER_FORMAT fmt =
        c.format == DXGI_FORMAT_B8G8R8A8_UNORM ? NV_ENC_BUFFER_FORMAT_ARGB : NV_ENC_BUFFER_FORMAT_ABGR;
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = c.width;
    reg.height = c.height;
    reg.resourceToRegister = tex_;
    reg.bufferFormat = fmt;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    // The texture is registered once and is then mapped and unmapped for each picture.
    ASSERT_EQ(nv.nvEncRegisterResource(enc, &reg), NV_ENC_SUCCESS);
    NV_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    // One output buffer serves both pictures, so each one must be locked, copied and unlocked
    // before the next encode.
    ASSERT_EQ(nv.nvEncCreateBitstreamBuffer(enc, &bb), NV_ENC_SUCCESS);

    std::vector<uint8_t> stream;
    std::vector<int> keys;
    // A forced IDR, then an ordinary picture.
    for (uint32_t flags : {uint32_t(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS), 0u}) {
        NV_ENC_MAP_INPUT_RESOURCE map{};
        map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
        map.registeredResource = reg.registeredResource;
        ASSERT_EQ(nv.nvEncMapInputResource(enc, &map), NV_ENC_SUCCESS);
        // The mapping must report the format given at registration.
        EXPECT_EQ(map.mappedBufferFmt, fmt);
        NV_ENC_PIC_PARAMS pic{};
        pic.version = NV_ENC_PIC_PARAMS_VER;
        pic.inputWidth = c.width;
        pic.inputHeight = c.height;
        pic.inputBuffer = map.mappedResource;
        pic.outputBitstream = bb.bitstreamBuffer;
        pic.bufferFmt = map.mappedBufferFmt;
        pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        // In the record the first pass appears as flags=6, which is FORCEIDR (4) with
        // OUTPUT_SPSPPS (2); the second pass sends 0.
        pic.encodePicFlags = flags;
        ASSERT_EQ(nv.nvEncEncodePicture(enc, &pic), NV_ENC_SUCCESS);
        NV_ENC_LOCK_BITSTREAM lock{};
        lock.version = NV_ENC_LOCK_BITSTREAM_VER;
        lock.outputBitstream = bb.bitstreamBuffer;
        ASSERT_EQ(nv.nvEncLockBitstream(enc, &lock), NV_ENC_SUCCESS);
        const auto* p = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
        // The bytes are copied while the buffer is locked; the pointer is not used after the
        // unlock below.
        const std::vector<uint8_t> au(p, p + lock.bitstreamSizeInBytes);
        const bool forced = flags != 0;
        EXPECT_EQ(lock.pictureType, forced ? NV_ENC_PIC_TYPE_IDR : c.hevc ? NV_ENC_PIC_TYPE_P : NV_ENC_PIC_TYPE_I);
        const auto types = nalTypes(au, c.hevc);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), c.hevc ? 35 : 9);
        EXPECT_EQ(types.size() > 2, forced) << "parameter sets in front of the forced IDR only";
        keys.push_back(forced);
        stream.insert(stream.end(), au.begin(), au.end());
        // Unlock and unmap come before the next pass maps and encodes again.
        ASSERT_EQ(nv.nvEncUnlockBitstream(enc, bb.bitstreamBuffer), NV_ENC_SUCCESS);
        ASSERT_EQ(nv.nvEncUnmapInputResource(enc, map.mappedResource), NV_ENC_SUCCESS);
    }
    // The buffer and the registration are released before the encoder, and the record's destroy
    // line must then show registrations-left=0 buffers-left=0.
    EXPECT_EQ(nv.nvEncDestroyBitstreamBuffer(enc, bb.bitstreamBuffer), NV_ENC_SUCCESS);
    EXPECT_EQ(nv.nvEncUnregisterResource(enc, reg.registeredResource), NV_ENC_SUCCESS);
    EXPECT_EQ(nv.nvEncDestroyEncoder(enc), NV_ENC_SUCCESS);

    // For example nvenc_hevc.hevc and nvenc_hevc.expect, which decode_check.py judges afterwards.
    writeFile(outDir() + "/" + c.name + (c.hevc ? ".hevc" : ".h264"), stream);
    writeExpectation(c.name, c.hevc ? "hevc" : "h264", keys, c.width, c.height);

    const std::string rec = record();
    const std::string codecName = c.hevc ? "HEVC" : "H.264";
    const std::string fmtName = fmt == NV_ENC_BUFFER_FORMAT_ARGB ? "ARGB" : "ABGR";
    const std::string w = std::to_string(c.width), h = std::to_string(c.height);
    const std::string wh = " width=" + w + " height=" + h;
    // Each line is looked for as a substring, so the order is not checked; lines that stop at
    // bytes= or lack a final newline leave out whatever follows.
    for (const std::string& want : std::vector<std::string>{
             "nvenc open device-type=directx device=set api=11.1\n",
             "nvenc preset codec=" + codecName + " preset=P1 tuning=3\n",
             "nvenc init codec=" + codecName + " preset=P1 tuning=3" + wh + " dar=" + w + "x" + h + " fps=90/1 async=0 ptd=1 profile=" +
                 (c.hevc ? "Main" : "High") +
                 " rc=CBR avg=30000000 max=30000000 vbv=666666 vbv-delay=666666 gop=4294967295 p-interval=1 aud=1 "
                 "repeat-headers=1 idr-period=4294967295",
             "nvenc register type=directx" + wh + " pitch=0 subresource=0 usage=input format=" + fmtName +
                 " texture=" + w + "x" + h + " dxgi=" + std::to_string(int(c.format)) + "\n",
             "nvenc encode" + wh + " format=" + fmtName + " structure=frame flags=6 force-idr=1 bytes=",
             "nvenc encode" + wh + " format=" + fmtName + " structure=frame flags=0 force-idr=0 bytes=",
             "nvenc destroy-encoder registrations-left=0 buffers-left=0\n",
         })
        EXPECT_NE(rec.find(want), std::string::npos) << want << "\nin:\n" << rec;
    // A failing call is recorded with the word failed (see the next test), so the word must not
    // appear here.
    EXPECT_EQ(rec.find("failed"), std::string::npos) << rec;
}

// Parameter names become test names and, through SetUp, record file names; nvenc_h264_full is
// 3328x1792.
INSTANTIATE_TEST_SUITE_P(Codecs, NvencStandin,
                         ::testing::Values(NvencCase{"nvenc_h264", false, DXGI_FORMAT_B8G8R8A8_UNORM},
                                           NvencCase{"nvenc_hevc", true, DXGI_FORMAT_R8G8B8A8_UNORM},
                                           NvencCase{"nvenc_h264_rgba", false, DXGI_FORMAT_R8G8B8A8_UNORM},
                                           // The driver's default side-by-side picture.
                                           NvencCase{"nvenc_h264_full", false, DXGI_FORMAT_B8G8R8A8_UNORM, 3328, 1792}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinTest, NvencRefusesWrongVersionsAndHandsOutASessionWithAnInjectedOpenFailure) {
    HMODULE lib = loadStandin(L"nvEncodeAPI64.dll");
    ASSERT_NE(lib, nullptr);
    auto create = entry<NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*)>(lib, "NvEncodeAPICreateInstance");
    NV_ENCODE_API_FUNCTION_LIST nv{};
    // A list version one above the current one must be refused before the correct version is
    // accepted.
    nv.version = NV_ENCODE_API_FUNCTION_LIST_VER + 1;
    EXPECT_EQ(create(&nv), NV_ENC_ERR_INVALID_VERSION);
    nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(create(&nv), NV_ENC_SUCCESS);

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open = openParams();
    // Under injection the open call fails yet still hands out a non-null session, which the calls
    // below go on using.
    SetEnvironmentVariableA("ZC_ENC_FAIL", "nvEncOpenEncodeSessionEx");
    void* enc = nullptr;
    EXPECT_NE(nv.nvEncOpenEncodeSessionEx(&open, &enc), NV_ENC_SUCCESS);
    ASSERT_NE(enc, nullptr);
    // Cleared so the remaining calls run without injection.
    SetEnvironmentVariableA("ZC_ENC_FAIL", nullptr);
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;  // the inner configuration's version is missing
    EXPECT_EQ(nv.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID,
                                              NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset),
              NV_ENC_ERR_INVALID_VERSION);
    // The first destroy succeeds; the second, on the same handle, is refused with
    // INVALID_ENCODERDEVICE.
    EXPECT_EQ(nv.nvEncDestroyEncoder(enc), NV_ENC_SUCCESS);
    EXPECT_EQ(nv.nvEncDestroyEncoder(enc), NV_ENC_ERR_INVALID_ENCODERDEVICE);
    const std::string rec = record();
    // The injected failure is recorded as "nvenc", then the call's name, then "failed".
    EXPECT_NE(rec.find("nvenc nvEncOpenEncodeSessionEx failed"), std::string::npos) << rec;
    EXPECT_NE(rec.find("nvenc destroy-encoder"), std::string::npos) << rec;
}

// ---------------------------------------------------------------- AMF

struct AmfCase {
    const char* name;
    bool hevc;
    DXGI_FORMAT format;
};

class AmfStandin : public StandinTest, public ::testing::WithParamInterface<AmfCase> {};

TEST_P(AmfStandin, EncodesTheSurfaceAndRecordsEveryProperty) {
    using namespace amf;
    const AmfCase c = GetParam();
    makeTexture(c.format);
    HMODULE lib = loadStandin(L"amfrt64.dll");
    ASSERT_NE(lib, nullptr);
    auto init = entry<AMFInit_Fn>(lib, kInitFunctionName);
    ASSERT_NE(init, nullptr);
    AMFFactory* factory = nullptr;
    ASSERT_EQ(init(kRequestedVersion, &factory), AMF_OK);
    AMFContext* ctx = nullptr;
    ASSERT_EQ(factory->CreateContext(&ctx), AMF_OK);
    // The record shows this device version as version=110, and device=set for a non-null device.
    ASSERT_EQ(ctx->InitDX11(dev_, AMF_DX11_0), AMF_OK);
    AMFComponent* comp = nullptr;
    ASSERT_EQ(factory->CreateComponent(ctx, c.hevc ? L"AMFVideoEncoderHW_HEVC" : L"AMFVideoEncoderVCE_AVC", &comp),
              AMF_OK);
    // The same bit rate and VBV size as the NVENC case.
    const int64_t rate = 30000000, buffer = 666666;
    // HEVC properties carry a Hevc prefix; the expected record builds its names from the same
    // prefix p.
    if (c.hevc) {
        comp->SetProperty(L"HevcUsage", variantInt64(1));
        comp->SetProperty(L"HevcFrameSize", variantSize(kWidth, kHeight));
        comp->SetProperty(L"HevcFrameRate", variantRate(90, 1));
        comp->SetProperty(L"HevcTargetBitrate", variantInt64(rate));
        comp->SetProperty(L"HevcVBVBufferSize", variantInt64(buffer));
        comp->SetProperty(L"HevcInsertAUD", variantBool(true));
    } else {
        comp->SetProperty(L"Usage", variantInt64(1));
        comp->SetProperty(L"FrameSize", variantSize(kWidth, kHeight));
        comp->SetProperty(L"FrameRate", variantRate(90, 1));
        comp->SetProperty(L"TargetBitrate", variantInt64(rate));
        comp->SetProperty(L"VBVBufferSize", variantInt64(buffer));
        comp->SetProperty(L"InsertAUD", variantBool(true));
    }
    // AMF names surface formats by byte order, so B8G8R8A8 is BGRA and R8G8B8A8 is RGBA.
    const AMF_SURFACE_FORMAT fmt = c.format == DXGI_FORMAT_B8G8R8A8_UNORM ? AMF_SURFACE_BGRA : AMF_SURFACE_RGBA;
    ASSERT_EQ(comp->Init(fmt, kWidth, kHeight), AMF_OK);

    std::vector<uint8_t> stream;
    std::vector<int> keys;
    // As with NVENC: a forced IDR with headers, then an ordinary picture.
    for (bool force : {true, false}) {
        AMFSurface* surface = nullptr;
        // Each pass wraps the same texture in a new surface.
        ASSERT_EQ(ctx->CreateSurfaceFromDX11Native(tex_, &surface, nullptr), AMF_OK);
        if (force && c.hevc) {
            // For this pass the record must show force-idr=1 insert-headers=1; unforced surfaces
            // set nothing and show force-idr=0 insert-headers=0.
            surface->SetProperty(L"HevcForcePictureType", variantInt64(2));
            surface->SetProperty(L"HevcInsertHeader", variantBool(true));
        } else if (force) {
            surface->SetProperty(L"ForcePictureType", variantInt64(2));
            surface->SetProperty(L"InsertSPS", variantBool(true));
            surface->SetProperty(L"InsertPPS", variantBool(true));
        }
        ASSERT_EQ(comp->SubmitInput(surface), AMF_OK);
        // The test drops its reference once the surface has been submitted.
        surface->Release();
        AMFData* data = nullptr;
        int polls = 0;
        AMF_RESULT r = AMF_REPEAT;
        while (polls < 200 && !data) {
            r = comp->QueryOutput(&data);
            ++polls;
            ASSERT_TRUE(r == AMF_OK || r == AMF_REPEAT) << r;
            if (!data) Sleep(0);
        }
        ASSERT_NE(data, nullptr);
        EXPECT_GT(polls, 1) << "the first polls find nothing yet";
        void* b = nullptr;
        // The data is viewed as a buffer to read its bytes and output type; the AMFData reference
        // is dropped as soon as the buffer is held.
        ASSERT_EQ(data->QueryInterface(kIIDBuffer, &b), AMF_OK);
        data->Release();
        auto* buf = static_cast<AMFBuffer*>(b);
        const auto* p = static_cast<const uint8_t*>(buf->GetNative());
        const std::vector<uint8_t> au(p, p + buf->GetSize());
        AMFVariantStruct type{};
        ASSERT_EQ(buf->GetProperty(c.hevc ? L"HevcOutputDataType" : L"OutputDataType", &type), AMF_OK);
        EXPECT_EQ(type.type, AMF_VARIANT_INT64);
        // The value is 0 for the forced picture; otherwise it is 2 for HEVC and 1 for H.264, whose
        // later pictures differ as in the NVENC case (P versus I).
        EXPECT_EQ(type.int64Value, force ? 0 : c.hevc ? 2 : 1);
        buf->Release();
        const auto types = nalTypes(au, c.hevc);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), c.hevc ? 35 : 9);
        EXPECT_EQ(types.size() > 2, force);
        keys.push_back(force);
        stream.insert(stream.end(), au.begin(), au.end());
    }
    // Submitting twice without taking the output is refused as the real encoder does.
    AMFSurface* surface = nullptr;
    // A third submission on a fresh surface is accepted, and resubmitting before QueryOutput gets
    // AMF_INPUT_FULL, which is recorded as "amf submit input-full".
    ASSERT_EQ(ctx->CreateSurfaceFromDX11Native(tex_, &surface, nullptr), AMF_OK);
    EXPECT_EQ(comp->SubmitInput(surface), AMF_OK);
    EXPECT_EQ(comp->SubmitInput(surface), AMF_INPUT_FULL);
    surface->Release();

    // The component goes before the context; the record must show component-terminate,
    // output-release, component-release, context-terminate and context-release as consecutive
    // lines.
    EXPECT_EQ(comp->Terminate(), AMF_OK);
    comp->Release();
    EXPECT_EQ(ctx->Terminate(), AMF_OK);
    ctx->Release();

    writeFile(outDir() + "/" + c.name + (c.hevc ? ".hevc" : ".h264"), stream);
    writeExpectation(c.name, c.hevc ? "hevc" : "h264", keys);

    const std::string p = c.hevc ? "Hevc" : "";
    // This start of the record is compared exactly, so these lines must come first and in this
    // order; the frame size is fixed at 200x120 for all AMF cases.
    const std::string expected =
        "amf init version=1.5.3.0\n"
        "amf create-context\n"
        "amf init-dx11 device=set version=110\n"
        "amf create-component name=" +
        std::string(c.hevc ? "AMFVideoEncoderHW_HEVC" : "AMFVideoEncoderVCE_AVC") + "\n" + "amf property " + p +
        "Usage=int:1\n" + "amf property " + p + "FrameSize=size:200x120\n" + "amf property " + p +
        "FrameRate=rate:90/1\n" + "amf property " + p + "TargetBitrate=int:30000000\n" + "amf property " + p +
        "VBVBufferSize=int:666666\n" + "amf property " + p + "InsertAUD=bool:1\n" +
        "amf component-init format=" + (fmt == AMF_SURFACE_BGRA ? "BGRA" : "RGBA") +
        " width=200 height=120\n"
        "amf surface texture=200x120 dxgi=" +
        std::to_string(int(c.format)) + "\n";
    const std::string rec = record();
    // Only the first expected.size() characters are compared; the per-picture and teardown lines
    // later in the record are searched for below.
    EXPECT_EQ(rec.substr(0, expected.size()), expected) << rec;
    for (const char* want : {"force-idr=1 insert-headers=1", "force-idr=0 insert-headers=0", "amf submit input-full",
                             "amf component-terminate\namf output-release\namf component-release\namf context-terminate\n"
                             "amf context-release\n"})
        EXPECT_NE(rec.find(want), std::string::npos) << want << "\nin:\n" << rec;
}

// amf_hevc uses BGRA only; record files take the test name together with the parameter, as for
// NVENC.
INSTANTIATE_TEST_SUITE_P(Codecs, AmfStandin,
                         ::testing::Values(AmfCase{"amf_h264", false, DXGI_FORMAT_B8G8R8A8_UNORM},
                                           AmfCase{"amf_hevc", true, DXGI_FORMAT_B8G8R8A8_UNORM},
                                           AmfCase{"amf_h264_rgba", false, DXGI_FORMAT_R8G8B8A8_UNORM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinTest, AmfInjectedFailuresAnswerAsTheRuntimeWould) {
    using namespace amf;
    HMODULE lib = loadStandin(L"amfrt64.dll");
    ASSERT_NE(lib, nullptr);
    auto init = entry<AMFInit_Fn>(lib, kInitFunctionName);
    AMFFactory* factory = nullptr;
    // With AMFInit failing, the call answers AMF_FAIL and hands out no factory.
    SetEnvironmentVariableA("ZC_ENC_FAIL", "AMFInit");
    EXPECT_EQ(init(kRequestedVersion, &factory), AMF_FAIL);
    EXPECT_EQ(factory, nullptr);
    // Two names in one list make both calls fail, each with its own code: AMF_DIRECTX_FAILED for
    // InitDX11, and AMF_FAIL with a null component for CreateComponent.
    SetEnvironmentVariableA("ZC_ENC_FAIL", "InitDX11,CreateComponent");
    // AMFInit is not in the list now, so a factory comes back.
    ASSERT_EQ(init(kRequestedVersion, &factory), AMF_OK);
    AMFContext* ctx = nullptr;
    ASSERT_EQ(factory->CreateContext(&ctx), AMF_OK);
    EXPECT_EQ(ctx->InitDX11(dev_, AMF_DX11_0), AMF_DIRECTX_FAILED);
    AMFComponent* comp = nullptr;
    EXPECT_EQ(factory->CreateComponent(ctx, L"AMFVideoEncoderVCE_AVC", &comp), AMF_FAIL);
    EXPECT_EQ(comp, nullptr);
    SetEnvironmentVariableA("ZC_ENC_FAIL", nullptr);
    EXPECT_EQ(factory->CreateComponent(ctx, L"AMFVideoEncoderVP9", &comp), AMF_NOT_SUPPORTED);
    ctx->Release();
    // Releasing the context is recorded even though its DirectX setup failed.
    EXPECT_NE(record().find("amf context-release"), std::string::npos);
}

}  // namespace
