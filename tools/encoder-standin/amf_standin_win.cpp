// amfrt64.dll for tests: AMFInit, the factory, a context on the caller's Direct3D 11 device,
// the two video encoder components, surfaces wrapping the caller's textures and output
// buffers, all built on our declarations in vrdriver/amf/amf.h. Every call the driver makes is
// recorded (record_win.h); every component property by name and value, in the order set. The
// encoder really encodes (standin_stream.h) from the submitted surface's texture, read back
// through the context's device.
#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/encoder-standin/readback_win.h"
#include "tools/encoder-standin/record_win.h"
#include "tools/encoder-standin/standin_stream.h"
#include "vrdriver/amf/amf.h"

namespace zc::encstandin {
namespace {

using namespace amf;

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += *w < 128 ? char(*w) : '?';
    return s;
}

std::string variantText(const AMFVariantStruct& v) {
    std::ostringstream s;
    switch (v.type) {
        case AMF_VARIANT_EMPTY: s << "empty"; break;
        case AMF_VARIANT_BOOL: s << "bool:" << int(v.boolValue); break;
        case AMF_VARIANT_INT64: s << "int:" << v.int64Value; break;
        case AMF_VARIANT_DOUBLE: s << "double:" << v.doubleValue; break;
        case AMF_VARIANT_SIZE: s << "size:" << v.sizeValue.width << "x" << v.sizeValue.height; break;
        case AMF_VARIANT_RATE: s << "rate:" << v.rateValue.num << "/" << v.rateValue.den; break;
        default: s << "type:" << int(v.type); break;
    }
    return s.str();
}

const char* formatName(AMF_SURFACE_FORMAT f) {
    switch (f) {
        case AMF_SURFACE_BGRA: return "BGRA";
        case AMF_SURFACE_RGBA: return "RGBA";
        case AMF_SURFACE_NV12: return "NV12";
        case AMF_SURFACE_ARGB: return "ARGB";
        default: return "other";
    }
}

const char* typeName(PictureType t) { return t == PictureType::IDR ? "IDR" : t == PictureType::I ? "I" : "P"; }

#define NOT_IMPLEMENTED(name, params, cv) \
    AMF_RESULT name params cv override { return AMF_NOT_IMPLEMENTED; }
#define NOTHING(ret, name, params, cv) \
    ret name params cv override { return static_cast<ret>(0); }
#define NO_OP(name, params) \
    void name params override {}

// Reference counting and property storage shared by every object. Values other than scalars
// (strings, interfaces) are recorded by type only and not kept: the driver never sets them.
template <typename Base>
class Object : public Base {
public:
    amf_long Acquire() override { return ++refs_; }
    amf_long Release() override {
        const long n = --refs_;
        if (n == 0) {
            released();
            delete this;
        }
        return n;
    }
    AMF_RESULT QueryInterface(const AMFGuid& iid, void** out) override {
        if (!out) return AMF_INVALID_POINTER;
        *out = nullptr;
        if (!answers(iid)) return AMF_NO_INTERFACE;
        Acquire();
        *out = static_cast<Base*>(this);
        return AMF_OK;
    }
    AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {
        if (!name) return AMF_INVALID_POINTER;
        onSet(narrow(name), value);
        if (value.type == AMF_VARIANT_STRING || value.type == AMF_VARIANT_WSTRING ||
            value.type == AMF_VARIANT_INTERFACE)
            value = AMFVariantStruct{};
        for (auto& p : props_) {
            if (p.first == name) {
                p.second = value;
                return AMF_OK;
            }
        }
        props_.emplace_back(name, value);
        return AMF_OK;
    }
    AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* out) const override {
        if (!name || !out) return AMF_INVALID_POINTER;
        for (const auto& p : props_) {
            if (p.first == name) {
                *out = p.second;
                return AMF_OK;
            }
        }
        return AMF_NOT_FOUND;
    }
    amf_bool HasProperty(const wchar_t* name) const override {
        AMFVariantStruct v;
        return GetProperty(name, &v) == AMF_OK;
    }
    amf_size GetPropertyCount() const override { return props_.size(); }
    NOT_IMPLEMENTED(GetPropertyAt, (amf_size, wchar_t*, amf_size, AMFVariantStruct*), const)
    AMF_RESULT Clear() override {
        props_.clear();
        return AMF_OK;
    }
    NOT_IMPLEMENTED(AddTo, (AMFPropertyStorage*, amf_bool, amf_bool), const)
    NOT_IMPLEMENTED(CopyTo, (AMFPropertyStorage*, amf_bool), const)
    NO_OP(AddObserver, (AMFPropertyStorageObserver*))
    NO_OP(RemoveObserver, (AMFPropertyStorageObserver*))

    int64_t intProperty(const wchar_t* name, int64_t otherwise) const {
        AMFVariantStruct v{};
        if (GetProperty(name, &v) != AMF_OK) return otherwise;
        if (v.type == AMF_VARIANT_INT64) return v.int64Value;
        if (v.type == AMF_VARIANT_BOOL) return v.boolValue;
        return otherwise;
    }

protected:
    virtual ~Object() = default;
    virtual bool answers(const AMFGuid& iid) const {
        return iid == kIIDInterface || iid == kIIDPropertyStorage;
    }
    virtual void onSet(const std::string& name, const AMFVariantStruct& value) {}
    virtual void released() {}

private:
    std::atomic<long> refs_{1};
    std::vector<std::pair<std::wstring, AMFVariantStruct>> props_;
};

// AMFData's operations for objects that live in one memory type and have no time stamps here.
#define DATA_OPS(memory, dataType)                                            \
    AMF_MEMORY_TYPE GetMemoryType() override { return memory; }               \
    NOT_IMPLEMENTED(Duplicate, (AMF_MEMORY_TYPE, AMFData**), )                \
    NOT_IMPLEMENTED(Convert, (AMF_MEMORY_TYPE), )                             \
    NOT_IMPLEMENTED(Interop, (AMF_MEMORY_TYPE), )                             \
    AMF_DATA_TYPE GetDataType() override { return dataType; }                 \
    NOTHING(amf_bool, IsReusable, (), )                                       \
    void SetPts(amf_pts pts) override { pts_ = pts; }                         \
    amf_pts GetPts() override { return pts_; }                                \
    void SetDuration(amf_pts d) override { duration_ = d; }                   \
    amf_pts GetDuration() override { return duration_; }                     \
    amf_pts pts_ = 0, duration_ = 0;

class OutputBuffer final : public Object<AMFBuffer> {
public:
    explicit OutputBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    DATA_OPS(AMF_MEMORY_HOST, AMF_DATA_BUFFER)
    NOT_IMPLEMENTED(SetSize, (amf_size), )
    amf_size GetSize() override { return bytes_.size(); }
    void* GetNative() override { return bytes_.data(); }
    NO_OP(AddBufferObserver, (AMFBufferObserver*))
    NO_OP(RemoveBufferObserver, (AMFBufferObserver*))

private:
    bool answers(const AMFGuid& iid) const override {
        return iid == kIIDBuffer || iid == kIIDData || Object::answers(iid);
    }
    void released() override { record("amf output-release"); }
    std::vector<uint8_t> bytes_;
};

class Surface final : public Object<AMFSurface> {
public:
    explicit Surface(ID3D11Texture2D* texture) : texture_(texture) { texture_->AddRef(); }
    DATA_OPS(AMF_MEMORY_DX11, AMF_DATA_SURFACE)
    AMF_SURFACE_FORMAT GetFormat() override {
        D3D11_TEXTURE2D_DESC d{};
        texture_->GetDesc(&d);
        return d.Format == DXGI_FORMAT_B8G8R8A8_UNORM ? AMF_SURFACE_BGRA
               : d.Format == DXGI_FORMAT_R8G8B8A8_UNORM ? AMF_SURFACE_RGBA
                                                        : AMF_SURFACE_UNKNOWN;
    }
    amf_size GetPlanesCount() override { return 1; }
    NOTHING(AMFPlane*, GetPlaneAt, (amf_size), )
    NOTHING(AMFPlane*, GetPlane, (AMF_PLANE_TYPE), )
    AMF_FRAME_TYPE GetFrameType() override { return AMF_FRAME_PROGRESSIVE; }
    NO_OP(SetFrameType, (AMF_FRAME_TYPE))
    NOT_IMPLEMENTED(SetCrop, (amf_int32, amf_int32, amf_int32, amf_int32), )
    NOT_IMPLEMENTED(CopySurfaceRegion, (AMFSurface*, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32), )
    NO_OP(AddSurfaceObserver, (AMFSurfaceObserver*))
    NO_OP(RemoveSurfaceObserver, (AMFSurfaceObserver*))

    ID3D11Texture2D* texture() const { return texture_; }

private:
    ~Surface() override { texture_->Release(); }
    bool answers(const AMFGuid& iid) const override {
        return iid == kIIDSurface || iid == kIIDData || Object::answers(iid);
    }
    void onSet(const std::string& name, const AMFVariantStruct& v) override {
        record("amf surface-property " + name + "=" + variantText(v));
    }
    void released() override { record("amf surface-release"); }
    ID3D11Texture2D* texture_;
};

class Context final : public Object<AMFContext> {
public:
    AMF_RESULT Terminate() override {
        record("amf context-terminate");
        dropDevice();
        return AMF_OK;
    }
    NOT_IMPLEMENTED(InitDX9, (void*), )
    NOTHING(void*, GetDX9Device, (AMF_DX_VERSION), )
    NOT_IMPLEMENTED(LockDX9, (), )
    NOT_IMPLEMENTED(UnlockDX9, (), )
    AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) override {
        record(std::string("amf init-dx11 device=") + (device ? "set" : "null") + " version=" + std::to_string(int(version)));
        if (failureInjected("InitDX11")) return AMF_DIRECTX_FAILED;
        // A null device asks the runtime to make its own; the stand-in has no adapter to choose.
        if (!device) return AMF_NOT_SUPPORTED;
        if (device_) return AMF_ALREADY_INITIALIZED;
        device_ = static_cast<ID3D11Device*>(device);
        device_->AddRef();
        return AMF_OK;
    }
    void* GetDX11Device(AMF_DX_VERSION) override { return device_; }
    AMF_RESULT LockDX11() override { return AMF_OK; }
    AMF_RESULT UnlockDX11() override { return AMF_OK; }
    NOT_IMPLEMENTED(InitOpenCL, (void*), )
    NOTHING(void*, GetOpenCLContext, (), )
    NOTHING(void*, GetOpenCLCommandQueue, (), )
    NOTHING(void*, GetOpenCLDeviceID, (), )
    NOT_IMPLEMENTED(GetOpenCLComputeFactory, (AMFComputeFactory**), )
    NOT_IMPLEMENTED(InitOpenCLEx, (AMFComputeDevice*), )
    NOT_IMPLEMENTED(LockOpenCL, (), )
    NOT_IMPLEMENTED(UnlockOpenCL, (), )
    NOT_IMPLEMENTED(InitOpenGL, (amf_handle, amf_handle, amf_handle), )
    NOTHING(amf_handle, GetOpenGLContext, (), )
    NOTHING(amf_handle, GetOpenGLDrawable, (), )
    NOT_IMPLEMENTED(LockOpenGL, (), )
    NOT_IMPLEMENTED(UnlockOpenGL, (), )
    NOT_IMPLEMENTED(InitXV, (void*), )
    NOTHING(void*, GetXVDevice, (), )
    NOT_IMPLEMENTED(LockXV, (), )
    NOT_IMPLEMENTED(UnlockXV, (), )
    NOT_IMPLEMENTED(InitGralloc, (void*), )
    NOTHING(void*, GetGrallocDevice, (), )
    NOT_IMPLEMENTED(LockGralloc, (), )
    NOT_IMPLEMENTED(UnlockGralloc, (), )
    NOT_IMPLEMENTED(AllocBuffer, (AMF_MEMORY_TYPE, amf_size, AMFBuffer**), )
    NOT_IMPLEMENTED(AllocSurface, (AMF_MEMORY_TYPE, AMF_SURFACE_FORMAT, amf_int32, amf_int32, AMFSurface**), )
    NOT_IMPLEMENTED(AllocAudioBuffer, (AMF_MEMORY_TYPE, int32_t, amf_int32, amf_int32, amf_int32, void**), )
    NOT_IMPLEMENTED(CreateBufferFromHostNative, (void*, amf_size, AMFBuffer**, AMFBufferObserver*), )
    NOT_IMPLEMENTED(CreateSurfaceFromHostNative,
                    (AMF_SURFACE_FORMAT, amf_int32, amf_int32, amf_int32, amf_int32, void*, AMFSurface**,
                     AMFSurfaceObserver*), )
    NOT_IMPLEMENTED(CreateSurfaceFromDX9Native, (void*, AMFSurface**, AMFSurfaceObserver*), )
    AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** out, AMFSurfaceObserver*) override {
        auto* tex = static_cast<ID3D11Texture2D*>(texture);
        record("amf surface texture=" + describeTexture(tex));
        if (!out) return AMF_INVALID_POINTER;
        *out = nullptr;
        if (failureInjected("CreateSurfaceFromDX11Native")) return AMF_DIRECTX_FAILED;
        if (!device_) return AMF_NOT_INITIALIZED;
        if (!tex) return AMF_INVALID_POINTER;
        *out = new Surface(tex);
        return AMF_OK;
    }
    NOT_IMPLEMENTED(CreateSurfaceFromOpenGLNative, (AMF_SURFACE_FORMAT, amf_handle, AMFSurface**, AMFSurfaceObserver*), )
    NOT_IMPLEMENTED(CreateSurfaceFromGrallocNative, (amf_handle, AMFSurface**, AMFSurfaceObserver*), )
    NOT_IMPLEMENTED(CreateSurfaceFromOpenCLNative,
                    (AMF_SURFACE_FORMAT, amf_int32, amf_int32, void**, AMFSurface**, AMFSurfaceObserver*), )
    NOT_IMPLEMENTED(CreateBufferFromOpenCLNative, (void*, amf_size, AMFBuffer**), )
    NOT_IMPLEMENTED(GetCompute, (AMF_MEMORY_TYPE, AMFCompute**), )

    ID3D11Device* device() const { return device_; }

private:
    ~Context() override { dropDevice(); }
    bool answers(const AMFGuid& iid) const override { return iid == kIIDContext || Object::answers(iid); }
    void released() override { record("amf context-release"); }
    void dropDevice() {
        if (device_) device_->Release();
        device_ = nullptr;
    }
    ID3D11Device* device_ = nullptr;
};

class Encoder final : public Object<AMFComponent> {
public:
    Encoder(Context* context, Codec codec) : context_(context), codec_(codec) { context_->Acquire(); }

    NOTHING(amf_size, GetPropertiesInfoCount, (), const)
    NOT_IMPLEMENTED(GetPropertyInfoByName, (const wchar_t*, const AMFPropertyInfo**), const)
    NOT_IMPLEMENTED(GetPropertyInfoAt, (amf_size, const AMFPropertyInfo**), const)
    NOT_IMPLEMENTED(ValidateProperty, (const wchar_t*, AMFVariantStruct, AMFVariantStruct*), const)

    AMF_RESULT Init(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height) override {
        record(std::string("amf component-init format=") + formatName(format) + " width=" + std::to_string(width) +
               " height=" + std::to_string(height));
        if (failureInjected("Init")) return AMF_FAIL;
        if (!context_->device()) return AMF_NOT_INITIALIZED;
        if (stream_) return AMF_ALREADY_INITIALIZED;
        if (format != AMF_SURFACE_BGRA && format != AMF_SURFACE_RGBA) return AMF_SURFACE_FORMAT_NOT_SUPPORTED;
        if (width < 1 || height < 1 || width > 16384 || height > 16384) return AMF_INVALID_RESOLUTION;
        stream_ = std::make_unique<StandinStream>(codec_);
        width_ = width;
        height_ = height;
        // A real encoder needs a few polls before a picture is done; so does this one, so the
        // caller's waiting loop is exercised. ZC_ENC_AMF_REPEATS changes how many.
        const char* repeats = std::getenv("ZC_ENC_AMF_REPEATS");
        repeats_ = repeats ? std::atoi(repeats) : 2;
        return AMF_OK;
    }
    NOT_IMPLEMENTED(ReInit, (amf_int32, amf_int32), )
    AMF_RESULT Terminate() override {
        record("amf component-terminate");
        stream_.reset();
        dropPending();
        return AMF_OK;
    }
    NOT_IMPLEMENTED(Drain, (), )
    NOT_IMPLEMENTED(Flush, (), )

    AMF_RESULT SubmitInput(AMFData* data) override {
        if (failureInjected("SubmitInput")) {
            record("amf submit failed (injected)");
            return AMF_FAIL;
        }
        if (!stream_) return AMF_NOT_INITIALIZED;
        if (!data) return AMF_INVALID_POINTER;
        if (pending_) {
            record("amf submit input-full");
            return AMF_INPUT_FULL;
        }
        void* p = nullptr;
        if (data->QueryInterface(kIIDSurface, &p) != AMF_OK) return AMF_INVALID_DATA_TYPE;
        auto* surface = static_cast<Surface*>(static_cast<AMFSurface*>(p));
        const bool hevc = codec_ == Codec::HEVC;
        const bool force = surface->intProperty(hevc ? L"HevcForcePictureType" : L"ForcePictureType", 0) == 2;
        const bool headers = hevc ? surface->intProperty(L"HevcInsertHeader", 0) != 0
                                  : surface->intProperty(L"InsertSPS", 0) != 0 && surface->intProperty(L"InsertPPS", 0) != 0;
        Readback pixels;
        std::string why;
        const bool read = readTexture(context_->device(), surface->texture(), pixels, why);
        surface->Release();
        if (!read) {
            record("amf submit failed (readback: " + why + ")");
            return AMF_DIRECTX_FAILED;
        }
        if (pixels.width != width_ || pixels.height != height_)
            record("amf submit size-differs texture=" + std::to_string(pixels.width) + "x" + std::to_string(pixels.height));
        EncodedPicture out = stream_->encode(pixels.picture(), force);
        record("amf submit force-idr=" + std::to_string(force) + " insert-headers=" + std::to_string(headers) +
               " bytes=" + std::to_string(out.bytes.size()) + " picture=" + typeName(out.type));
        pendingType_ = out.type;
        pending_ = new OutputBuffer(std::move(out.bytes));
        // The encoder's output data type: 0 IDR, 1 I, 2 P.
        const int64_t type = out.type == PictureType::IDR ? 0 : out.type == PictureType::I ? 1 : 2;
        pending_->SetProperty(hevc ? L"HevcOutputDataType" : L"OutputDataType", variantInt64(type));
        pendingPolls_ = repeats_;
        return AMF_OK;
    }

    AMF_RESULT QueryOutput(AMFData** out) override {
        if (!out) return AMF_INVALID_POINTER;
        *out = nullptr;
        if (failureInjected("QueryOutput")) {
            record("amf query-output failed (injected)");
            return AMF_FAIL;
        }
        if (!stream_) return AMF_NOT_INITIALIZED;
        if (!pending_ || pendingPolls_-- > 0) return AMF_REPEAT;
        record("amf output bytes=" + std::to_string(pending_->GetSize()) + " picture=" + typeName(pendingType_));
        *out = pending_;  // the pending reference becomes the caller's
        pending_ = nullptr;
        return AMF_OK;
    }
    AMFContext* GetContext() override { return context_; }
    NOT_IMPLEMENTED(SetOutputDataAllocatorCB, (AMFDataAllocatorCB*), )
    NOT_IMPLEMENTED(GetCaps, (AMFCaps**), )
    NOT_IMPLEMENTED(Optimize, (AMFComponentOptimizationCallback*), )

private:
    ~Encoder() override {
        dropPending();
        context_->Release();
    }
    bool answers(const AMFGuid& iid) const override { return iid == kIIDComponent || Object::answers(iid); }
    void onSet(const std::string& name, const AMFVariantStruct& v) override {
        record("amf property " + name + "=" + variantText(v));
    }
    void released() override { record("amf component-release"); }
    void dropPending() {
        if (pending_) pending_->Release();
        pending_ = nullptr;
    }

    Context* context_;
    Codec codec_;
    std::unique_ptr<StandinStream> stream_;
    int width_ = 0, height_ = 0;
    int repeats_ = 2;
    OutputBuffer* pending_ = nullptr;
    PictureType pendingType_ = PictureType::IDR;
    int pendingPolls_ = 0;
};

class Factory final : public AMFFactory {
public:
    AMF_RESULT CreateContext(AMFContext** out) override {
        record("amf create-context");
        if (!out) return AMF_INVALID_POINTER;
        *out = nullptr;
        if (failureInjected("CreateContext")) return AMF_FAIL;
        *out = new Context;
        return AMF_OK;
    }
    AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id, AMFComponent** out) override {
        const std::string name = narrow(id);
        record("amf create-component name=" + name);
        if (!out) return AMF_INVALID_POINTER;
        *out = nullptr;
        if (failureInjected("CreateComponent")) return AMF_FAIL;
        if (!context) return AMF_INVALID_ARG;
        // Only our own contexts reach here: the runtime hands out no others.
        auto* ctx = static_cast<Context*>(context);
        if (name == "AMFVideoEncoderVCE_AVC") *out = new Encoder(ctx, Codec::H264);
        else if (name == "AMFVideoEncoderHW_HEVC") *out = new Encoder(ctx, Codec::HEVC);
        else return AMF_NOT_SUPPORTED;
        return AMF_OK;
    }
    NOT_IMPLEMENTED(SetCacheFolder, (const wchar_t*), )
    NOTHING(const wchar_t*, GetCacheFolder, (), )
    NOT_IMPLEMENTED(GetDebug, (AMFDebug**), )
    NOT_IMPLEMENTED(GetTrace, (AMFTrace**), )
    NOT_IMPLEMENTED(GetPrograms, (AMFPrograms**), )
};

}  // namespace
}  // namespace zc::encstandin

extern "C" amf::AMF_RESULT AMFInit(uint64_t version, amf::AMFFactory** factory) {
    using namespace zc::encstandin;
    static Factory theFactory;
    std::ostringstream line;
    line << "amf init version=" << (version >> 48) << "." << ((version >> 32) & 0xFFFF) << "."
         << ((version >> 16) & 0xFFFF) << "." << (version & 0xFFFF);
    record(line.str());
    if (!factory) return amf::AMF_INVALID_POINTER;
    *factory = nullptr;
    if (failureInjected("AMFInit")) return amf::AMF_FAIL;
    // This runtime speaks interface version 1.5.3; it serves that and older requests.
    if (version > amf::makeVersion(1, 5, 3, 0xFFFF) || (version >> 48) != 1) return amf::AMF_NOT_SUPPORTED;
    *factory = &theFactory;
    return amf::AMF_OK;
}
