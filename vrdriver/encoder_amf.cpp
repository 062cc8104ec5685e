// The AMF half of the encoder, over our declarations of the runtime's interfaces.
#include <chrono>
#include <thread>

#include "vrdriver/amf/amf.h"
#include "vrdriver/dlog.h"
#include "vrdriver/encoder.h"

namespace zc::vrd {

// Keeps the runtime library handle and factory together with the context and component of the
// current open. closeAmf clears only the context and component, so a later openAmf reuses the
// factory and does not call AMFInit again.
struct Encoder::Amf {
    void* lib = nullptr;
    amf::AMFFactory* factory = nullptr;
    amf::AMFContext* context = nullptr;
    amf::AMFComponent* component = nullptr;
};

// Logs only when logFailures_ is set. openAmf reports its failures through this, while encodeAmf
// calls dlog directly.
#define AMFLOG(...)                          \
    do {                                     \
        if (logFailures_) dlog(__VA_ARGS__); \
    } while (0)

namespace {

constexpr int kOutputPolls = 200;
// The first 21 polls only yield. Each poll from the 22nd to the 200th also sleeps 1 ms, so a frame
// that never arrives costs 179 sleeps before encodeAmf gives up.
constexpr int kPollsBeforeSleeping = 21;

struct Property {
    const wchar_t* name;
    amf::AMFVariantStruct value;
};

// Returns the properties in the order openAmf sets them. Target and peak share one rate, so the
// bit rate stays constant.
std::vector<Property> encoderProperties(const EncoderConfig& c) {
    using namespace amf;
    // The tests expect 30000 kbps at 90 fps to give 30000000 for the rate and 666666 for the
    // buffer, and 80000 kbps at 90 fps to give a buffer of 1777776.
    const int64_t rate = encoderBitRate(c.kbps), buffer = encoderBufferBits(c.kbps, c.fps);
    const int32_t w = int32_t(c.width), h = int32_t(c.height);
    // Only a value of 1 picks HEVC; any other value of hevc falls through to the H.264 list.
    if (c.hevc == 1)
        return {
            {L"HevcUsage", variantInt64(1)},  // ultra-low latency
            {L"HevcFrameSize", variantSize(w, h)},
            {L"HevcFrameRate", variantRate(uint32_t(c.fps), 1)},
            {L"HevcRateControlMethod", variantInt64(3)},  // CBR
            {L"HevcTargetBitrate", variantInt64(rate)},
            {L"HevcPeakBitrate", variantInt64(rate)},
            {L"HevcVBVBufferSize", variantInt64(buffer)},
            {L"HevcQualityPreset", variantInt64(10)},  // speed
            {L"HevcGOPSize", variantInt64(1000000)},
            {L"HevcGOPSPerIDR", variantInt64(0)},
            {L"HevcHeaderInsertionMode", variantInt64(2)},  // with every IDR
            {L"HevcInsertAUD", variantBool(true)},
            {L"LowLatencyInternal", variantBool(true)},
        };
    return {
        {L"Usage", variantInt64(1)},  // ultra-low latency
        {L"Profile", variantInt64(100)},  // High
        {L"FrameSize", variantSize(w, h)},
        {L"FrameRate", variantRate(uint32_t(c.fps), 1)},
        {L"RateControlMethod", variantInt64(1)},  // CBR
        {L"TargetBitrate", variantInt64(rate)},
        {L"PeakBitrate", variantInt64(rate)},
        {L"VBVBufferSize", variantInt64(buffer)},
        {L"QualityPreset", variantInt64(1)},  // speed
        {L"BPicturesPattern", variantInt64(0)},
        {L"IDRPeriod", variantInt64(1000000)},
        {L"HeaderInsertionSpacing", variantInt64(0)},
        {L"InsertAUD", variantBool(true)},
        {L"LowLatencyInternal", variantBool(true)},
    };
}

}  // namespace

// Loads the library and factory once, then builds the input texture on each call. It next builds a
// DX11 context on gpu_'s device and a codec component configured from cfg_. It stops with false at
// the first failing step, after logging it through AMFLOG.
bool Encoder::openAmf() {
    if (!amf_) amf_ = std::make_shared<Amf>();
    Amf& a = *amf_;
    if (!a.factory) {
        if (!a.lib) a.lib = loader_.load(kAmfLibrary);
        if (!a.lib) {
            AMFLOG("amfrt64.dll not found (AMD graphics driver missing)");
            return false;
        }
        auto init = reinterpret_cast<amf::AMFInit_Fn>(loader_.symbol(a.lib, amf::kInitFunctionName));
        amf::AMFFactory* factory = nullptr;
        if (!init || init(amf::kRequestedVersion, &factory) != amf::AMF_OK || !factory) {
            AMFLOG("AMFInit failed");
            // Clearing lib makes the next openAmf load the library again rather than keep a handle
            // whose AMFInit failed.
            a.lib = nullptr;
            a.factory = nullptr;
            return false;
        }
        a.factory = factory;
    }
    // createInput runs before amfInUse_ is set, so a failure here returns without AMF being marked
    // in use.
    if (!createInput()) return false;

    // From here on a failure is cleaned up by close(), which sees AMF in use.
    amfInUse_ = true;
    amf::AMF_RESULT r = a.factory->CreateContext(&a.context);
    // InitDX11 is called only on a created context; a null context returned with AMF_OK still
    // reaches the failure branch.
    if (r == amf::AMF_OK && a.context) r = a.context->InitDX11(gpu_.device(), amf::AMF_DX11_0);
    if (r != amf::AMF_OK || !a.context) {
        AMFLOG("AMF context/InitDX11 failed %d", int(r));
        return false;
    }
    const bool hevc = cfg_.hevc == 1;
    r = a.factory->CreateComponent(a.context, hevc ? L"AMFVideoEncoderHW_HEVC" : L"AMFVideoEncoderVCE_AVC",
                                   &a.component);
    if (r != amf::AMF_OK || !a.component) {
        AMFLOG("AMF CreateComponent failed %d", int(r));
        return false;
    }
    // Each property is set in list order, and its result is not checked.
    for (const Property& p : encoderProperties(cfg_)) a.component->SetProperty(p.name, p.value);
    // kFmtBgra maps to the BGRA surface format; every other format maps to RGBA.
    r = a.component->Init(cfg_.format == kFmtBgra ? amf::AMF_SURFACE_BGRA : amf::AMF_SURFACE_RGBA,
                          int32_t(cfg_.width), int32_t(cfg_.height));
    if (r != amf::AMF_OK) {
        AMFLOG("AMF encoder Init failed %d", int(r));
        return false;
    }
    handle_ = reinterpret_cast<void*>(1);
    dlog("AMD encoder ready: %dx%d %s %u kbps %d fps", int(cfg_.width), int(cfg_.height), hevc ? "HEVC" : "H.264",
         unsigned(cfg_.kbps), cfg_.fps);
    return true;
}

// Wraps the input texture in a new surface for each frame and marks it for a forced IDR when
// asked. It then submits the surface, polls for one output buffer, copies its bytes into out and
// reads the picture type into isKey.
bool Encoder::encodeAmf(bool forceKey, std::vector<uint8_t>& out, bool& isKey) {
    Amf& a = *amf_;
    const bool hevc = cfg_.hevc == 1;
    amf::AMFSurface* surface = nullptr;
    amf::AMF_RESULT r = a.context->CreateSurfaceFromDX11Native(sbs_->native(), &surface, nullptr);
    if (r != amf::AMF_OK || !surface) {
        dlog("AMF CreateSurfaceFromDX11Native failed %d", int(r));
        return false;
    }
    if (forceKey) {
        if (hevc) {
            surface->SetProperty(L"HevcForcePictureType", amf::variantInt64(2));  // IDR
            surface->SetProperty(L"HevcInsertHeader", amf::variantBool(true));
        } else {
            surface->SetProperty(L"ForcePictureType", amf::variantInt64(2));  // IDR
            surface->SetProperty(L"InsertSPS", amf::variantBool(true));
            surface->SetProperty(L"InsertPPS", amf::variantBool(true));
        }
    }
    r = a.component->SubmitInput(surface);
    // Released on both paths after the submit, whether or not it succeeded.
    surface->Release();
    // AMF_INPUT_FULL is not an error here; encodeAmf still goes on to poll for output.
    if (r != amf::AMF_OK && r != amf::AMF_INPUT_FULL) {
        dlog("AMF SubmitInput failed %d", int(r));
        return false;
    }

    amf::AMFData* data = nullptr;
    for (int poll = 1; poll <= kOutputPolls; poll++) {
        data = nullptr;
        r = a.component->QueryOutput(&data);
        // AMF_OK with a null data pointer falls through and is handled like AMF_REPEAT, so polling
        // continues.
        if (r == amf::AMF_OK && data) break;
        if (r != amf::AMF_OK && r != amf::AMF_REPEAT) {
            if (data) data->Release();
            dlog("AMF QueryOutput failed %d", int(r));
            return false;
        }
        data = nullptr;
        std::this_thread::yield();
        if (poll > kPollsBeforeSleeping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // All polls were used up without output; returns false with no log line.
    if (!data) return false;

    amf::AMFBuffer* buffer = nullptr;
    data->QueryInterface(amf::kIIDBuffer, reinterpret_cast<void**>(&buffer));
    // QueryInterface gives back its own reference to the buffer, so the data reference can be
    // dropped now.
    data->Release();
    if (!buffer) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buffer->GetNative());
    size_t n = buffer->GetSize();
    if (p && n) out.assign(p, p + n);
    amf::AMFVariantStruct type{};
    if (buffer->GetProperty(hevc ? L"HevcOutputDataType" : L"OutputDataType", &type) == amf::AMF_OK) {
        // An empty variant reads as 0 and counts as a key frame. An integer counts only at 0 or 1,
        // so 2 gives false, and any other type gives false. isKey is written only when the
        // property is found.
        bool readable = type.type == amf::AMF_VARIANT_EMPTY || type.type == amf::AMF_VARIANT_INT64;
        int64_t v = type.type == amf::AMF_VARIANT_INT64 ? type.int64Value : 0;
        isKey = readable && (v == 0 || v == 1);  // IDR or I
    }
    buffer->Release();
    return !out.empty();
}

// Terminates and releases the component before the context, then nulls both so a second call does
// nothing. The library handle and factory are kept for the next openAmf.
void Encoder::closeAmf() {
    Amf& a = *amf_;
    if (a.component) {
        a.component->Terminate();
        a.component->Release();
    }
    if (a.context) {
        a.context->Terminate();
        a.context->Release();
    }
    a.component = nullptr;
    a.context = nullptr;
}

}  // namespace zc::vrd
