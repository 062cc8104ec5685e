// The NVENC half of the encoder, over the function table of the runtime's API 11.1.
#include <nvEncodeAPI.h>

#include <cstring>

#include "vrdriver/dlog.h"
#include "vrdriver/encoder.h"

namespace zc::vrd {

// Holds the function table filled in by the runtime's create call; every NVENC call in this file
// goes through it.
struct Encoder::Nvenc {
    NV_ENCODE_API_FUNCTION_LIST fn;
};

// Logs only when logFailures_ is set; openNvenc uses it, while encodeNvenc's failure from
// nvEncEncodePicture logs through dlog directly.
#define NVLOG(...)                           \
    do {                                     \
        if (logFailures_) dlog(__VA_ARGS__); \
    } while (0)

namespace {
using CreateInstance = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

// Marks the colour description as present and sets primaries, transfer and matrix all to code 1;
// both codecs use it.
void setVideoSignal(NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui) {
    vui.videoSignalTypePresentFlag = 1;
    vui.colourDescriptionPresentFlag = 1;
    vui.colourPrimaries = 1;  // BT.709
    vui.transferCharacteristics = 1;
    vui.colourMatrix = 1;
}
}  // namespace

// Loads the library and function table once, then on each call makes the input texture and opens a
// DirectX session on gpu_'s device. It configures and starts the encoder from a preset, registers
// the input texture and makes one bitstream buffer. It returns false at the first step that fails.
bool Encoder::openNvenc() {
    if (!nvLib_) {
        void* lib = loader_.load(kNvencLibrary);
        if (!lib) {
            NVLOG("nvEncodeAPI64.dll not found (an NVIDIA graphics card is required)");
            return false;
        }
        auto create = reinterpret_cast<CreateInstance>(loader_.symbol(lib, "NvEncodeAPICreateInstance"));
        auto nv = std::make_shared<Nvenc>();
        // The table is zeroed and given its version before the create call fills it; nvLib_ and
        // nv_ are set only when creation succeeds, so a failure loads again next time.
        std::memset(&nv->fn, 0, sizeof nv->fn);
        nv->fn.version = NV_ENCODE_API_FUNCTION_LIST_VER;
        if (!create || create(&nv->fn) != NV_ENC_SUCCESS) {
            NVLOG("NvEncodeAPICreateInstance failed");
            return false;
        }
        nvLib_ = lib;
        nv_ = std::move(nv);
    }
    const NV_ENCODE_API_FUNCTION_LIST& fn = nv_->fn;
    if (!createInput()) return false;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS sp{};
    sp.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    sp.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    sp.device = gpu_.device();
    sp.apiVersion = NVENCAPI_VERSION;
    void* session = nullptr;
    NVENCSTATUS st = fn.nvEncOpenEncodeSessionEx(&sp, &session);
    if (st != NV_ENC_SUCCESS) {
        NVLOG("nvEncOpenEncodeSessionEx failed %d", int(st));
        // A session handed back with a failure still has to be destroyed, or it stays open in
        // the runtime; retries would pile them up.
        if (session) fn.nvEncDestroyEncoder(session);
        return false;
    }
    // The session goes into handle_ as soon as it opens, and closeNvenc destroys whatever handle_
    // holds.
    handle_ = session;

    const bool hevc = cfg_.hevc == 1;
    const GUID codec = hevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    st = fn.nvEncGetEncodePresetConfigEx(session, codec, NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
                                         &preset);
    if (st != NV_ENC_SUCCESS) {
        NVLOG("nvEncGetEncodePresetConfigEx failed %d", int(st));
        return false;
    }
    // The preset is a starting point; its rate control, GOP and codec fields are overwritten
    // below.
    NV_ENC_CONFIG config = preset.presetCfg;
    config.version = NV_ENC_CONFIG_VER;
    NV_ENC_RC_PARAMS& rc = config.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    // Average and maximum share one rate, and the buffer size equals the initial delay, which
    // keeps the stream at constant bit rate.
    rc.averageBitRate = rc.maxBitRate = encoderBitRate(cfg_.kbps);
    rc.vbvBufferSize = rc.vbvInitialDelay = encoderBufferBits(cfg_.kbps, cfg_.fps);
    // An infinite GOP with P interval 1 gives no B frames and no periodic key frames, so IDRs come
    // from forceKey in encodeNvenc.
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    config.frameIntervalP = 1;
    if (hevc) {
        NV_ENC_CONFIG_HEVC& h = config.encodeCodecConfig.hevcConfig;
        h.outputAUD = 1;
        h.repeatSPSPPS = 1;
        h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        setVideoSignal(h.hevcVUIParameters);
    } else {
        config.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
        NV_ENC_CONFIG_H264& h = config.encodeCodecConfig.h264Config;
        h.outputAUD = 1;
        h.repeatSPSPPS = 1;
        h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        setVideoSignal(h.h264VUIParameters);
    }

    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = codec;
    init.presetGUID = NV_ENC_PRESET_P1_GUID;
    init.encodeWidth = init.darWidth = cfg_.width;
    init.encodeHeight = init.darHeight = cfg_.height;
    init.frameRateNum = uint32_t(cfg_.fps);
    init.frameRateDen = 1;
    // Synchronous mode lets encodeNvenc lock the bitstream right after submitting a picture.
    init.enableEncodeAsync = 0;
    init.enablePTD = 1;
    init.encodeConfig = &config;
    init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    st = fn.nvEncInitializeEncoder(session, &init);
    if (st != NV_ENC_SUCCESS) {
        NVLOG("nvEncInitializeEncoder failed %d", int(st));
        return false;
    }

    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = cfg_.width;
    reg.height = cfg_.height;
    reg.pitch = 0;
    reg.subResourceIndex = 0;
    reg.resourceToRegister = sbs_->native();
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    // ARGB is NVENC's name for B8G8R8A8 bytes in memory, ABGR for R8G8B8A8.
    reg.bufferFormat = cfg_.format == kFmtBgra || cfg_.format == kFmtBgraSrgb ? NV_ENC_BUFFER_FORMAT_ARGB
                                                                             : NV_ENC_BUFFER_FORMAT_ABGR;
    // Stores the chosen format as an integer for use outside this function.
    nvFormat_ = uint32_t(reg.bufferFormat);
    st = fn.nvEncRegisterResource(session, &reg);
    if (st != NV_ENC_SUCCESS) {
        NVLOG("nvEncRegisterResource failed %d", int(st));
        return false;
    }
    // Used by encodeNvenc for mapping and by closeNvenc for unregistering.
    registered_ = reg.registeredResource;

    NV_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    st = fn.nvEncCreateBitstreamBuffer(session, &bb);
    if (st != NV_ENC_SUCCESS) {
        NVLOG("nvEncCreateBitstreamBuffer failed %d", int(st));
        return false;
    }
    bitstream_ = bb.bitstreamBuffer;

    dlog("encoder ready: %dx%d %s %u kbps %d fps", int(cfg_.width), int(cfg_.height), hevc ? "HEVC" : "H.264",
         unsigned(cfg_.kbps), cfg_.fps);
    return true;
}

// Maps the registered texture for the frame, encodes it synchronously into the one bitstream
// buffer, and locks that buffer to copy the bytes into out. It then unlocks and unmaps. Every
// failure after mapping unmaps before returning false.
bool Encoder::encodeNvenc(bool forceKey, std::vector<uint8_t>& out, bool& isKey) {
    const NV_ENCODE_API_FUNCTION_LIST& fn = nv_->fn;
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered_;
    // A failed mapping returns false without a log line.
    if (fn.nvEncMapInputResource(handle_, &map) != NV_ENC_SUCCESS) return false;

    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = cfg_.width;
    pic.inputHeight = cfg_.height;
    pic.inputBuffer = map.mappedResource;
    pic.outputBitstream = bitstream_;
    pic.bufferFmt = map.mappedBufferFmt;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    // An IDR with the parameter sets written in front of it.
    pic.encodePicFlags = forceKey ? uint32_t(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
    NVENCSTATUS st = fn.nvEncEncodePicture(handle_, &pic);
    if (st != NV_ENC_SUCCESS) {
        dlog("nvEncEncodePicture failed %d", int(st));
        fn.nvEncUnmapInputResource(handle_, map.mappedResource);
        return false;
    }

    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = bitstream_;
    // Blocks until the frame is ready, matching the synchronous session set up in openNvenc.
    lock.doNotWait = 0;
    if (fn.nvEncLockBitstream(handle_, &lock) != NV_ENC_SUCCESS) {
        fn.nvEncUnmapInputResource(handle_, map.mappedResource);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    out.assign(p, p + lock.bitstreamSizeInBytes);
    isKey = lock.pictureType == NV_ENC_PIC_TYPE_IDR || lock.pictureType == NV_ENC_PIC_TYPE_I;
    fn.nvEncUnlockBitstream(handle_, bitstream_);
    fn.nvEncUnmapInputResource(handle_, map.mappedResource);
    return true;
}

// Destroys the bitstream buffer and unregisters the resource only when they were made, then
// destroys the session, in that order.
void Encoder::closeNvenc() {
    const NV_ENCODE_API_FUNCTION_LIST& fn = nv_->fn;
    if (bitstream_) fn.nvEncDestroyBitstreamBuffer(handle_, bitstream_);
    if (registered_) fn.nvEncUnregisterResource(handle_, registered_);
    fn.nvEncDestroyEncoder(handle_);
}

}  // namespace zc::vrd
