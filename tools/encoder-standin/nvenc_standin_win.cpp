// nvEncodeAPI64.dll for tests: the NVENC entry point and the calls of its function table that a
// Direct3D 11 client makes, each checking its structure version as the real runtime does,
// recording what it was asked (record_win.h) and encoding for real (standin_stream.h) from the
// registered texture, read back through the device the session was opened on.
#include <windows.h>
#include <d3d11.h>
#include <nvEncodeAPI.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "tools/encoder-standin/readback_win.h"
#include "tools/encoder-standin/record_win.h"
#include "tools/encoder-standin/standin_stream.h"

namespace zc::encstandin {
namespace {

// GUIDs are compared byte for byte; any GUID that the helpers below don't match is recorded as
// "other".
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::string codecName(const GUID& g) {
    if (same(g, NV_ENC_CODEC_H264_GUID)) return "H.264";
    if (same(g, NV_ENC_CODEC_HEVC_GUID)) return "HEVC";
    return "other";
}

std::string presetName(const GUID& g) {
    // The presets are listed in order, so index i is named "P" plus i+1: NV_ENC_PRESET_P4_GUID
    // gives "P4".
    const GUID* presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                             &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                             &NV_ENC_PRESET_P7_GUID};
    for (int i = 0; i < 7; ++i)
        if (same(g, *presets[i])) return "P" + std::to_string(i + 1);
    return "other";
}

// H.264 and HEVC each have a Main profile, so "Main" alone doesn't tell which GUID was given; the
// codec in the same record line does.
std::string profileName(const GUID& g) {
    if (same(g, NV_ENC_H264_PROFILE_HIGH_GUID)) return "High";
    if (same(g, NV_ENC_H264_PROFILE_MAIN_GUID)) return "Main";
    if (same(g, NV_ENC_H264_PROFILE_BASELINE_GUID)) return "Baseline";
    if (same(g, NV_ENC_HEVC_PROFILE_MAIN_GUID)) return "Main";
    if (same(g, NV_ENC_HEVC_PROFILE_MAIN10_GUID)) return "Main10";
    if (same(g, NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID)) return "auto";
    return "other";
}

std::string formatName(NV_ENC_BUFFER_FORMAT f) {
    if (f == NV_ENC_BUFFER_FORMAT_ARGB) return "ARGB";
    if (f == NV_ENC_BUFFER_FORMAT_ABGR) return "ABGR";
    if (f == NV_ENC_BUFFER_FORMAT_NV12) return "NV12";
    std::ostringstream s;
    // Formats without a name are recorded in hex.
    s << "0x" << std::hex << unsigned(f);
    return s.str();
}

std::string rcName(NV_ENC_PARAMS_RC_MODE m) {
    switch (m) {
        case NV_ENC_PARAMS_RC_CONSTQP: return "CONSTQP";
        case NV_ENC_PARAMS_RC_VBR: return "VBR";
        case NV_ENC_PARAMS_RC_CBR: return "CBR";
        // Rate-control modes without a name are recorded as their decimal value.
        default: return std::to_string(unsigned(m));
    }
}

const char* typeName(PictureType t) { return t == PictureType::IDR ? "IDR" : t == PictureType::I ? "I" : "P"; }

// The handle returned for a registered texture, and also the handle returned for its mapping.
// mapped is set between mapInput and unmapInput and refuses a second map.
struct Registration {
    ID3D11Texture2D* texture = nullptr;  // one reference held while registered
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0;
    bool mapped = false;
};

// One output buffer. encodePicture sets full and unlockBitstream clears it; locked holds from lock
// to unlock. A buffer that is full but not locked is overwritten by the next encode into it.
struct Bitstream {
    std::vector<uint8_t> bytes;
    PictureType type = PictureType::IDR;
    uint32_t frameIdx = 0;
    bool full = false;
    bool locked = false;
};

// One encode session, handed to the client as the encoder pointer. It owns every registration and
// bitstream buffer in its sets, and destroyEncoder frees those the client left.
struct Session {
    ID3D11Device* device = nullptr;  // one reference held for the session's life
    bool initialized = false;
    Codec codec = Codec::H264;
    uint32_t width = 0, height = 0;
    std::unique_ptr<StandinStream> stream;
    std::set<Registration*> registrations;
    std::set<Bitstream*> buffers;
    // Counts this session's successful encodes and supplies each buffer's frameIdx.
    uint32_t frames = 0;
};

std::mutex g_sessionsLock;
// Every live session. sessionOf checks each handle against this set before a call uses it; the
// mutex guards only the set, not the contents of a session.
std::set<Session*> g_sessions;

Session* sessionOf(void* encoder) {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto* s = static_cast<Session*>(encoder);
    // A pointer that isn't in the set, including one already destroyed, is refused rather than
    // dereferenced.
    return g_sessions.count(s) ? s : nullptr;
}

// Each refusal is recorded with the call, the numeric status and a reason, then returned
// unchanged.
NVENCSTATUS refuse(const char* call, NVENCSTATUS status, const std::string& why) {
    record(std::string("nvenc ") + call + " failed " + std::to_string(int(status)) + " (" + why + ")");
    return status;
}

// Null parameters come back as INVALID_PTR and a mismatched structure version as INVALID_VERSION,
// both recorded.
#define CHECK_VERSION(call, p, ver)                                                                     \
    do {                                                                                                \
        if (!(p)) return refuse(call, NV_ENC_ERR_INVALID_PTR, "null parameters");                       \
        if ((p)->version != (ver)) return refuse(call, NV_ENC_ERR_INVALID_VERSION, "structure version"); \
    } while (0)

// Declares s in the calling function. The injected failure is tested after the handle is found
// valid but before the call's own checks, so it applies even when the parameters are bad.
#define SESSION(call, encoder)                                                                  \
    Session* s = sessionOf(encoder);                                                            \
    if (!s) return refuse(call, NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");             \
    if (failureInjected(call)) return refuse(call, NV_ENC_ERR_GENERIC, "injected")

NVENCSTATUS NVENCAPI openSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    const char* call = "nvEncOpenEncodeSessionEx";
    CHECK_VERSION(call, p, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER);
    if (!encoder) return refuse(call, NV_ENC_ERR_INVALID_PTR, "null encoder");
    *encoder = nullptr;
    std::ostringstream line;
    // The open is recorded before the device and version checks, so refused opens appear too. The
    // API version prints as its low 24 bits, a dot, then its top byte: 0x0C000001 reads "1.12".
    line << "nvenc open device-type=" << (p->deviceType == NV_ENC_DEVICE_TYPE_DIRECTX ? "directx" : "other")
         << " device=" << (p->device ? "set" : "null") << " api=" << (p->apiVersion & 0xFFFFFF) << "."
         << (p->apiVersion >> 24);
    record(line.str());
    if (p->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX || !p->device)
        return refuse(call, NV_ENC_ERR_INVALID_DEVICE, "not a Direct3D device");
    // Only the header's exact NVENCAPI_VERSION is accepted.
    if (p->apiVersion != NVENCAPI_VERSION) return refuse(call, NV_ENC_ERR_INVALID_VERSION, "API version");
    auto* s = new Session;
    s->device = static_cast<ID3D11Device*>(p->device);
    // This reference is released in destroyEncoder.
    s->device->AddRef();
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        // The session joins the set before the handle is handed out, so destroyEncoder accepts it
        // even on the injected-failure return below.
        g_sessions.insert(s);
    }
    *encoder = s;
    // The real runtime can hand out a session together with a failure; the caller must destroy
    // it all the same. An injected failure does the same so that duty can be tested.
    if (failureInjected(call)) return refuse(call, NV_ENC_ERR_OUT_OF_MEMORY, "injected, session returned");
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getPresetConfigEx(void* encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                       NV_ENC_PRESET_CONFIG* p) {
    const char* call = "nvEncGetEncodePresetConfigEx";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_PRESET_CONFIG_VER);
    // Both the outer structure and the nested configuration must carry the expected versions.
    if (p->presetCfg.version != NV_ENC_CONFIG_VER) return refuse(call, NV_ENC_ERR_INVALID_VERSION, "config version");
    record("nvenc preset codec=" + codecName(codec) + " preset=" + presetName(preset) +
           " tuning=" + std::to_string(int(tuning)));
    // The request is recorded first, then refused unless the codec is H.264 or HEVC.
    if (codecName(codec) == "other") return refuse(call, NV_ENC_ERR_INVALID_PARAM, "codec");
    // Defaults unlike what a low-latency streaming client wants, so a test sees what it changed.
    NV_ENC_CONFIG& c = p->presetCfg;
    // The client's version survives the memset, so the structure can be passed straight to
    // initialize; every other field starts at zero.
    const uint32_t version = c.version;
    std::memset(&c, 0, sizeof c);
    c.version = version;
    c.gopLength = 250;
    c.frameIntervalP = 1;
    c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    c.rcParams.averageBitRate = 5000000;
    c.rcParams.maxBitRate = 10000000;
    // HEVC gets the Main profile and H.264 autoselect, and each gets an IDR period of 250 in its
    // own codec block.
    if (same(codec, NV_ENC_CODEC_HEVC_GUID)) {
        c.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
        c.encodeCodecConfig.hevcConfig.idrPeriod = 250;
    } else {
        c.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
        c.encodeCodecConfig.h264Config.idrPeriod = 250;
    }
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
    const char* call = "nvEncInitializeEncoder";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_INITIALIZE_PARAMS_VER);
    if (!p->encodeConfig) return refuse(call, NV_ENC_ERR_INVALID_PTR, "no configuration");
    if (p->encodeConfig->version != NV_ENC_CONFIG_VER) return refuse(call, NV_ENC_ERR_INVALID_VERSION, "config version");
    // The configuration is only recorded: the session keeps codec and size, and no other field
    // changes what is encoded.
    const NV_ENC_CONFIG& c = *p->encodeConfig;
    const bool hevc = same(p->encodeGUID, NV_ENC_CODEC_HEVC_GUID);
    std::ostringstream line;
    line << "nvenc init codec=" << codecName(p->encodeGUID) << " preset=" << presetName(p->presetGUID)
         << " tuning=" << int(p->tuningInfo) << " width=" << p->encodeWidth << " height=" << p->encodeHeight
         << " dar=" << p->darWidth << "x" << p->darHeight << " fps=" << p->frameRateNum << "/" << p->frameRateDen
         << " async=" << p->enableEncodeAsync << " ptd=" << p->enablePTD << " profile=" << profileName(c.profileGUID)
         << " rc=" << rcName(c.rcParams.rateControlMode) << " avg=" << c.rcParams.averageBitRate
         << " max=" << c.rcParams.maxBitRate << " vbv=" << c.rcParams.vbvBufferSize
         << " vbv-delay=" << c.rcParams.vbvInitialDelay << " gop=" << c.gopLength
         << " p-interval=" << c.frameIntervalP;
    // The VUI fields are read from the codec block that matches encodeGUID; for any GUID other
    // than HEVC, the H.264 block is logged.
    if (hevc) {
        const NV_ENC_CONFIG_HEVC& h = c.encodeCodecConfig.hevcConfig;
        line << " aud=" << h.outputAUD << " repeat-headers=" << h.repeatSPSPPS << " idr-period=" << h.idrPeriod
             << " video-signal=" << h.hevcVUIParameters.videoSignalTypePresentFlag
             << " colour-desc=" << h.hevcVUIParameters.colourDescriptionPresentFlag
             << " primaries=" << h.hevcVUIParameters.colourPrimaries
             << " transfer=" << h.hevcVUIParameters.transferCharacteristics
             << " matrix=" << h.hevcVUIParameters.colourMatrix;
    } else {
        const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
        line << " aud=" << h.outputAUD << " repeat-headers=" << h.repeatSPSPPS << " idr-period=" << h.idrPeriod
             << " video-signal=" << h.h264VUIParameters.videoSignalTypePresentFlag
             << " colour-desc=" << h.h264VUIParameters.colourDescriptionPresentFlag
             << " primaries=" << h.h264VUIParameters.colourPrimaries
             << " transfer=" << h.h264VUIParameters.transferCharacteristics
             << " matrix=" << h.h264VUIParameters.colourMatrix;
    }
    // The line is recorded before the state and parameter checks, so rejected initializations are
    // visible too.
    record(line.str());
    // A second initialize on the same session is refused, even with valid parameters.
    if (s->initialized) return refuse(call, NV_ENC_ERR_INVALID_CALL, "initialized twice");
    if (codecName(p->encodeGUID) == "other") return refuse(call, NV_ENC_ERR_INVALID_PARAM, "codec");
    // Each dimension must be 1..16384, the range PcmH264Writer::encode accepts.
    if (p->encodeWidth == 0 || p->encodeHeight == 0 || p->encodeWidth > 16384 || p->encodeHeight > 16384)
        return refuse(call, NV_ENC_ERR_INVALID_PARAM, "size");
    s->initialized = true;
    s->codec = hevc ? Codec::HEVC : Codec::H264;
    s->width = p->encodeWidth;
    s->height = p->encodeHeight;
    // The stream is created only here. encodePicture relies on that, since a mapped input can only
    // exist after registerResource, which requires initialization.
    s->stream = std::make_unique<StandinStream>(s->codec);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI registerResource(void* encoder, NV_ENC_REGISTER_RESOURCE* p) {
    const char* call = "nvEncRegisterResource";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_REGISTER_RESOURCE_VER);
    auto* tex = static_cast<ID3D11Texture2D*>(p->resourceToRegister);
    std::ostringstream line;
    line << "nvenc register type=" << (p->resourceType == NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX ? "directx" : "other")
         << " width=" << p->width << " height=" << p->height << " pitch=" << p->pitch
         << " subresource=" << p->subResourceIndex
         << " usage=" << (p->bufferUsage == NV_ENC_INPUT_IMAGE ? "input" : "other")
         << " format=" << formatName(p->bufferFormat) << " texture=" << describeTexture(tex);
    record(line.str());
    // Only the session state, the texture pointer and the resource type are checked. Width, height
    // and format are stored as given and aren't compared with the texture or the session size.
    if (!s->initialized) return refuse(call, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialized");
    if (!tex || p->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX)
        return refuse(call, NV_ENC_ERR_INVALID_PARAM, "not a Direct3D resource");
    auto* r = new Registration;
    r->texture = tex;
    // This reference keeps the texture alive until unregisterResource or destroyEncoder releases
    // it.
    tex->AddRef();
    r->format = p->bufferFormat;
    r->width = p->width;
    r->height = p->height;
    s->registrations.insert(r);
    // The handle is the Registration pointer, checked against this session's set on every later
    // use.
    p->registeredResource = r;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    const char* call = "nvEncCreateBitstreamBuffer";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_CREATE_BITSTREAM_BUFFER_VER);
    record("nvenc create-bitstream-buffer");
    if (!s->initialized) return refuse(call, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "not initialized");
    auto* b = new Bitstream;
    s->buffers.insert(b);
    p->bitstreamBuffer = b;
    // No CPU pointer is handed out at creation; the bytes are reached only through lockBitstream.
    p->bitstreamBufferPtr = nullptr;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI mapInput(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* p) {
    const char* call = "nvEncMapInputResource";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_MAP_INPUT_RESOURCE_VER);
    auto* r = static_cast<Registration*>(p->registeredResource);
    // Only this session's set is searched, so a registration from another session is refused.
    if (!s->registrations.count(r)) return refuse(call, NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not registered");
    if (r->mapped) return refuse(call, NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "mapped twice");
    record("nvenc map");
    r->mapped = true;
    // The mapped handle is the registration itself, which is why encodePicture accepts it as
    // inputBuffer.
    p->mappedResource = r;
    // This reports the format given at registration, not one read from the texture.
    p->mappedBufferFmt = r->format;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encodePicture(void* encoder, NV_ENC_PIC_PARAMS* p) {
    const char* call = "nvEncEncodePicture";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_PIC_PARAMS_VER);
    auto* r = static_cast<Registration*>(p->inputBuffer);
    auto* b = static_cast<Bitstream*>(p->outputBitstream);
    const bool force = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    std::ostringstream line;
    line << "nvenc encode width=" << p->inputWidth << " height=" << p->inputHeight
         << " format=" << formatName(p->bufferFmt)
         << " structure=" << (p->pictureStruct == NV_ENC_PIC_STRUCT_FRAME ? "frame" : "other")
         << " flags=" << p->encodePicFlags << " force-idr=" << force;
    // The line built above is recorded only after a successful encode; the refusals here are
    // recorded through refuse without it.
    if (!s->registrations.count(r) || !r->mapped) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "input not mapped");
    if (!s->buffers.count(b) || b->locked) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "output buffer");
    // The input size must equal the initialized size, but the pixels come from the texture at its
    // own size.
    if (p->inputWidth != s->width || p->inputHeight != s->height)
        return refuse(call, NV_ENC_ERR_INVALID_PARAM, "input size differs from the initialized size");
    Readback pixels;
    std::string why;
    // A texture from another device, an unsupported format or a failed Direct3D call ends the
    // encode here, with the readback's reason.
    if (!readTexture(s->device, r->texture, pixels, why)) return refuse(call, NV_ENC_ERR_GENERIC, "readback: " + why);
    // Only the force flag is passed on; the stream decides the picture type, which is recorded now
    // and reported again by lockBitstream.
    EncodedPicture out = s->stream->encode(pixels.picture(), force);
    line << " bytes=" << out.bytes.size() << " picture=" << typeName(out.type);
    record(line.str());
    b->bytes = std::move(out.bytes);
    b->type = out.type;
    // Indices count this session's successful encodes from zero: the third successful encode gets
    // 2.
    b->frameIdx = s->frames++;
    b->full = true;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
    const char* call = "nvEncLockBitstream";
    SESSION(call, encoder);
    CHECK_VERSION(call, p, NV_ENC_LOCK_BITSTREAM_VER);
    auto* b = static_cast<Bitstream*>(p->outputBitstream);
    if (!s->buffers.count(b) || !b->full || b->locked) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "nothing to lock");
    b->locked = true;
    // This points into the buffer's vector. encodePicture refuses a locked buffer, so these bytes
    // stay unchanged until unlock.
    p->bitstreamBufferPtr = b->bytes.data();
    p->bitstreamSizeInBytes = uint32_t(b->bytes.size());
    p->frameIdx = b->frameIdx;
    // Always a frame, whatever pictureStruct encodePicture was given.
    p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    p->pictureType = b->type == PictureType::IDR ? NV_ENC_PIC_TYPE_IDR
                     : b->type == PictureType::I ? NV_ENC_PIC_TYPE_I
                                                 : NV_ENC_PIC_TYPE_P;
    record("nvenc lock bytes=" + std::to_string(b->bytes.size()) + " picture=" + typeName(b->type));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    const char* call = "nvEncUnlockBitstream";
    SESSION(call, encoder);
    auto* b = static_cast<Bitstream*>(buffer);
    if (!s->buffers.count(b) || !b->locked) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "not locked");
    record("nvenc unlock");
    b->locked = false;
    // Clearing full means the same output can't be locked again until another encode fills it.
    b->full = false;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unmapInput(void* encoder, NV_ENC_INPUT_PTR mapped) {
    const char* call = "nvEncUnmapInputResource";
    SESSION(call, encoder);
    auto* r = static_cast<Registration*>(mapped);
    // Unmapping needs a registration of this session that is currently mapped; a second unmap is
    // refused.
    if (!s->registrations.count(r) || !r->mapped) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "not mapped");
    record("nvenc unmap");
    r->mapped = false;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unregisterResource(void* encoder, NV_ENC_REGISTERED_PTR registered) {
    const char* call = "nvEncUnregisterResource";
    SESSION(call, encoder);
    auto* r = static_cast<Registration*>(registered);
    if (!s->registrations.count(r)) return refuse(call, NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "not registered");
    // Unregistering a mapped resource is allowed but marked in the record.
    record(std::string("nvenc unregister") + (r->mapped ? " while-mapped" : ""));
    s->registrations.erase(r);
    // Releases the reference taken in registerResource.
    r->texture->Release();
    delete r;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    const char* call = "nvEncDestroyBitstreamBuffer";
    SESSION(call, encoder);
    auto* b = static_cast<Bitstream*>(buffer);
    // Only buffers of this session are accepted; a locked buffer is destroyed like any other.
    if (!s->buffers.count(b)) return refuse(call, NV_ENC_ERR_INVALID_PARAM, "not a buffer");
    record("nvenc destroy-bitstream-buffer");
    s->buffers.erase(b);
    delete b;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
    // There is no SESSION macro here, so destroyEncoder never takes an injected failure.
    const char* call = "nvEncDestroyEncoder";
    Session* s = sessionOf(encoder);
    if (!s) return refuse(call, NV_ENC_ERR_INVALID_ENCODERDEVICE, "not a session");
    // What a careful client leaves behind is recorded, then freed as the runtime would.
    record("nvenc destroy-encoder registrations-left=" + std::to_string(s->registrations.size()) +
           " buffers-left=" + std::to_string(s->buffers.size()));
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        // The session leaves the set before it is freed, so any later call with this handle is
        // refused by sessionOf.
        g_sessions.erase(s);
    }
    for (Registration* r : s->registrations) {
        r->texture->Release();
        delete r;
    }
    for (Bitstream* b : s->buffers) delete b;
    // Releases the device reference taken in openSession.
    s->device->Release();
    delete s;
    return NV_ENC_SUCCESS;
}

// The same text for every session and every argument; the reasons are in the record lines written
// by refuse.
const char* NVENCAPI lastError(void* encoder) { return "stand-in runtime: see the record file"; }

}  // namespace
}  // namespace zc::encstandin

// The exported entry point. The function-list version must match exactly; the request is recorded
// before that check and before any injected failure.
extern "C" NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    using namespace zc::encstandin;
    if (!list) return NV_ENC_ERR_INVALID_PTR;
    std::ostringstream line;
    line << "nvenc create-instance version=0x" << std::hex << list->version;
    record(line.str());
    if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (failureInjected("NvEncodeAPICreateInstance")) return NV_ENC_ERR_GENERIC;
    // Entries that aren't assigned below keep whatever the client put in the list.
    list->nvEncOpenEncodeSessionEx = openSession;
    list->nvEncGetEncodePresetConfigEx = getPresetConfigEx;
    list->nvEncInitializeEncoder = initialize;
    list->nvEncRegisterResource = registerResource;
    list->nvEncCreateBitstreamBuffer = createBitstreamBuffer;
    list->nvEncMapInputResource = mapInput;
    list->nvEncEncodePicture = encodePicture;
    list->nvEncLockBitstream = lockBitstream;
    list->nvEncUnlockBitstream = unlockBitstream;
    list->nvEncUnmapInputResource = unmapInput;
    list->nvEncUnregisterResource = unregisterResource;
    list->nvEncDestroyBitstreamBuffer = destroyBitstreamBuffer;
    list->nvEncDestroyEncoder = destroyEncoder;
    list->nvEncGetLastErrorString = lastError;
    return NV_ENC_SUCCESS;
}
