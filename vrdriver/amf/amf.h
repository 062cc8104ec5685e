// The part of AMD's Advanced Media Framework runtime (amfrt64.dll) that the driver's encoder
// uses, declared from the published interface description. The runtime is built with MSVC and
// hands out C++ objects; the two sides share nothing but positions: the order of the virtual
// operations in each class (inherited ones first), the layout of the few structures passed
// across, the numbers of the enumerations and the interface identifiers.
//
// Rules for this file:
// - no virtual destructors (the runtime's classes have none; one would add slots);
// - no overloaded virtual operations: MSVC lays out overloads declared in one class in reverse
//   order, GCC in declaration order. Where the runtime has an overload pair, it is declared
//   here under two names in the order MSVC puts them (see AMFPropertyStorageEx);
// - nothing returns a structure by value, so MinGW's and MSVC's member conventions agree;
// - AMFVariantStruct is passed by value exactly as the runtime declares it: 24 bytes, which the
//   Microsoft x64 convention passes as the address of a caller-made copy on both compilers;
// - the runtime's calling convention (__stdcall, __cdecl for AMFInit) means nothing on x64,
//   so none is spelled out: this header is for 64-bit builds (and native tests) only.
//
// Slot numbers of the operations the driver calls are pinned by amf_slots_test.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "the AMF declarations are for 64-bit builds only");

namespace amf {

using amf_int32 = int32_t;
using amf_int64 = int64_t;
using amf_uint32 = uint32_t;
using amf_uint64 = uint64_t;
using amf_long = int32_t;  // `long` on Windows, 32 bits
using amf_size = size_t;
using amf_bool = bool;
using amf_pts = int64_t;  // 100-nanosecond units
using amf_handle = void*;

// Results. Every value up to the encoder's own codes is listed so a logged number can be read
// back; the driver acts on OK, REPEAT (no output yet) and INPUT_FULL.
enum AMF_RESULT : int32_t {
    AMF_OK = 0,
    AMF_FAIL = 1,
    AMF_UNEXPECTED = 2,
    AMF_ACCESS_DENIED = 3,
    AMF_INVALID_ARG = 4,
    AMF_OUT_OF_RANGE = 5,
    AMF_OUT_OF_MEMORY = 6,
    AMF_INVALID_POINTER = 7,
    AMF_NO_INTERFACE = 8,
    AMF_NOT_IMPLEMENTED = 9,
    AMF_NOT_SUPPORTED = 10,
    AMF_NOT_FOUND = 11,
    AMF_ALREADY_INITIALIZED = 12,
    AMF_NOT_INITIALIZED = 13,
    AMF_INVALID_FORMAT = 14,
    AMF_WRONG_STATE = 15,
    AMF_FILE_NOT_OPEN = 16,
    AMF_NO_DEVICE = 17,
    AMF_DIRECTX_FAILED = 18,
    AMF_OPENCL_FAILED = 19,
    AMF_GLX_FAILED = 20,
    AMF_XV_FAILED = 21,
    AMF_ALSA_FAILED = 22,
    AMF_EOF = 23,
    AMF_REPEAT = 24,
    AMF_INPUT_FULL = 25,
    AMF_RESOLUTION_CHANGED = 26,
    AMF_RESOLUTION_UPDATED = 27,
    AMF_INVALID_DATA_TYPE = 28,
    AMF_INVALID_RESOLUTION = 29,
    AMF_CODEC_NOT_SUPPORTED = 30,
    AMF_SURFACE_FORMAT_NOT_SUPPORTED = 31,
    AMF_SURFACE_MUST_BE_SHARED = 32,
    AMF_DECODER_NOT_PRESENT = 33,
    AMF_DECODER_SURFACE_ALLOCATION_FAILED = 34,
    AMF_DECODER_NO_FREE_SURFACES = 35,
    AMF_ENCODER_NOT_PRESENT = 36,
};

// Where the pixels of a data object live.
enum AMF_MEMORY_TYPE : int32_t {
    AMF_MEMORY_UNKNOWN = 0,
    AMF_MEMORY_HOST = 1,
    AMF_MEMORY_DX9 = 2,
    AMF_MEMORY_DX11 = 3,
    AMF_MEMORY_OPENCL = 4,
    AMF_MEMORY_OPENGL = 5,
};

enum AMF_DATA_TYPE : int32_t {
    AMF_DATA_BUFFER = 0,
    AMF_DATA_SURFACE = 1,
    AMF_DATA_AUDIO_BUFFER = 2,
};

// The Direct3D feature level a context is asked to work at.
enum AMF_DX_VERSION : int32_t {
    AMF_DX9 = 90,
    AMF_DX9_EX = 91,
    AMF_DX11_0 = 110,
    AMF_DX11_1 = 111,
};

// Pixel layouts. BGRA is DXGI's B8G8R8A8 byte order, RGBA is R8G8B8A8.
enum AMF_SURFACE_FORMAT : int32_t {
    AMF_SURFACE_UNKNOWN = 0,
    AMF_SURFACE_NV12 = 1,
    AMF_SURFACE_YV12 = 2,
    AMF_SURFACE_BGRA = 3,
    AMF_SURFACE_ARGB = 4,
    AMF_SURFACE_RGBA = 5,
};

enum AMF_FRAME_TYPE : int32_t { AMF_FRAME_PROGRESSIVE = 0 };
enum AMF_PLANE_TYPE : int32_t { AMF_PLANE_UNKNOWN = 0, AMF_PLANE_PACKED = 1 };

// Which member of AMFVariantStruct's value is meant.
enum AMF_VARIANT_TYPE : int32_t {
    AMF_VARIANT_EMPTY = 0,
    AMF_VARIANT_BOOL = 1,
    AMF_VARIANT_INT64 = 2,
    AMF_VARIANT_DOUBLE = 3,
    AMF_VARIANT_RECT = 4,
    AMF_VARIANT_SIZE = 5,
    AMF_VARIANT_POINT = 6,
    AMF_VARIANT_RATE = 7,
    AMF_VARIANT_RATIO = 8,
    AMF_VARIANT_COLOR = 9,
    AMF_VARIANT_STRING = 10,     // char*, owned by the variant
    AMF_VARIANT_WSTRING = 11,    // wchar_t*, owned by the variant
    AMF_VARIANT_INTERFACE = 12,  // AMFInterface*, one reference held by the variant
    AMF_VARIANT_FLOAT = 13,
    AMF_VARIANT_FLOAT_SIZE = 14,
    AMF_VARIANT_FLOAT_POINT2D = 15,
    AMF_VARIANT_FLOAT_POINT3D = 16,
    AMF_VARIANT_FLOAT_VECTOR4D = 17,
};

struct AMFSize {
    amf_int32 width;
    amf_int32 height;
};
struct AMFRate {
    amf_uint32 num;
    amf_uint32 den;
};
struct AMFRect {
    amf_int32 left, top, right, bottom;
};

class AMFInterface;

// A tagged value as the runtime's property storage takes and gives it. The union's widest
// members are 16 bytes (a rectangle, four floats), so the record is 24 bytes with the value at
// offset 8. Only the scalar kinds the driver uses are named; strings and interfaces are never
// set by the driver, and one read back is left alone (the driver never frees it).
struct AMFVariantStruct {
    AMF_VARIANT_TYPE type;
    union {
        amf_bool boolValue;
        amf_int64 int64Value;
        double doubleValue;
        char* stringValue;
        wchar_t* wstringValue;
        AMFInterface* pInterface;
        AMFRect rectValue;
        AMFSize sizeValue;
        AMFRate rateValue;
        float floatVector4D[4];
    };
};
static_assert(sizeof(AMFSize) == 8 && sizeof(AMFRate) == 8 && sizeof(AMFRect) == 16);
static_assert(sizeof(AMFVariantStruct) == 24);
static_assert(offsetof(AMFVariantStruct, int64Value) == 8);
static_assert(offsetof(AMFVariantStruct, sizeValue) == 8);
static_assert(offsetof(AMFVariantStruct, rateValue) == 8);

inline AMFVariantStruct variantBool(bool v) {
    AMFVariantStruct s{};
    s.type = AMF_VARIANT_BOOL;
    s.boolValue = v;
    return s;
}
inline AMFVariantStruct variantInt64(int64_t v) {
    AMFVariantStruct s{};
    s.type = AMF_VARIANT_INT64;
    s.int64Value = v;
    return s;
}
inline AMFVariantStruct variantSize(int32_t width, int32_t height) {
    AMFVariantStruct s{};
    s.type = AMF_VARIANT_SIZE;
    s.sizeValue = {width, height};
    return s;
}
inline AMFVariantStruct variantRate(uint32_t num, uint32_t den) {
    AMFVariantStruct s{};
    s.type = AMF_VARIANT_RATE;
    s.rateValue = {num, den};
    return s;
}

// An interface identifier, in the same field layout as a Windows GUID.
struct AMFGuid {
    amf_uint32 data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(AMFGuid) == 16);

constexpr bool operator==(const AMFGuid& a, const AMFGuid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// Identifiers for QueryInterface: the encoder's output arrives as AMFData and is asked for its
// buffer interface.
constexpr AMFGuid kIIDInterface{0x9d872f34, 0x90dc, 0x4b93, {0xb6, 0xb2, 0x6c, 0xa3, 0x7c, 0x85, 0x25, 0xdb}};
constexpr AMFGuid kIIDPropertyStorage{0xc7cec05b, 0xcfb9, 0x48af, {0xac, 0xe3, 0xf6, 0x8d, 0xf8, 0x39, 0x5f, 0xe3}};
constexpr AMFGuid kIIDData{0xa1159bf6, 0x9104, 0x4107, {0x8e, 0xaa, 0xc5, 0x3d, 0x5d, 0xba, 0xc5, 0x11}};
constexpr AMFGuid kIIDBuffer{0xb04b7248, 0xb6f0, 0x4321, {0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb}};
constexpr AMFGuid kIIDSurface{0x3075dbe3, 0x8718, 0x4cfa, {0x86, 0xfb, 0x21, 0x14, 0xc0, 0xa5, 0xa4, 0x51}};
constexpr AMFGuid kIIDContext{0xa76a13f0, 0xd80e, 0x4fcc, {0xb5, 0x08, 0x65, 0xd0, 0xb5, 0x2e, 0xd9, 0xee}};
constexpr AMFGuid kIIDComponent{0x8b51e5e4, 0x455d, 0x4034, {0xa7, 0x46, 0xde, 0x1b, 0xed, 0xc3, 0xc4, 0x06}};

// Objects the driver never touches, named only for the operations' signatures.
class AMFPropertyStorageObserver;
class AMFBufferObserver;
class AMFSurfaceObserver;
class AMFPlane;
class AMFCompute;
class AMFComputeFactory;
class AMFComputeDevice;
class AMFCaps;
class AMFDataAllocatorCB;
class AMFComponentOptimizationCallback;
class AMFDebug;
class AMFTrace;
class AMFPrograms;
struct AMFPropertyInfo;
class AMFBuffer;
class AMFSurface;
class AMFContext;
class AMFComponent;

// Reference counting. Every object the runtime hands out carries one reference for the caller,
// given back with Release; QueryInterface adds one to the object it answers with.
class AMFInterface {
public:
    virtual amf_long Acquire() = 0;                                                 // slot 0
    virtual amf_long Release() = 0;                                                 // slot 1
    virtual AMF_RESULT QueryInterface(const AMFGuid& iid, void** ppInterface) = 0;  // slot 2
};

// Named values. SetProperty copies the value; GetProperty fills *pValue (AMF_NOT_FOUND when the
// name was never set). An unknown name on a component answers an error that the driver ignores.
class AMFPropertyStorage : public AMFInterface {
public:
    virtual AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) = 0;       // 3
    virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* pValue) const = 0;  // 4
    virtual amf_bool HasProperty(const wchar_t* name) const = 0;                          // 5
    virtual amf_size GetPropertyCount() const = 0;                                        // 6
    virtual AMF_RESULT GetPropertyAt(amf_size index, wchar_t* name, amf_size nameSize,
                                     AMFVariantStruct* pValue) const = 0;                 // 7
    virtual AMF_RESULT Clear() = 0;                                                       // 8
    virtual AMF_RESULT AddTo(AMFPropertyStorage* pDest, amf_bool overwrite, amf_bool deep) const = 0;  // 9
    virtual AMF_RESULT CopyTo(AMFPropertyStorage* pDest, amf_bool deep) const = 0;        // 10
    virtual void AddObserver(AMFPropertyStorageObserver* pObserver) = 0;                  // 11
    virtual void RemoveObserver(AMFPropertyStorageObserver* pObserver) = 0;               // 12
};

// Property storage that also describes its properties (components have this).
class AMFPropertyStorageEx : public AMFPropertyStorage {
public:
    virtual amf_size GetPropertiesInfoCount() const = 0;  // 13
    // The runtime declares these two as one overloaded name; MSVC puts the by-name one first.
    virtual AMF_RESULT GetPropertyInfoByName(const wchar_t* name, const AMFPropertyInfo** ppInfo) const = 0;  // 14
    virtual AMF_RESULT GetPropertyInfoAt(amf_size index, const AMFPropertyInfo** ppInfo) const = 0;           // 15
    virtual AMF_RESULT ValidateProperty(const wchar_t* name, AMFVariantStruct value,
                                        AMFVariantStruct* pOutValidated) const = 0;  // 16
};

// Something that flows through a component: a surface going in, a buffer coming out.
class AMFData : public AMFPropertyStorage {
public:
    virtual AMF_MEMORY_TYPE GetMemoryType() = 0;                          // 13
    virtual AMF_RESULT Duplicate(AMF_MEMORY_TYPE type, AMFData** ppData) = 0;  // 14
    virtual AMF_RESULT Convert(AMF_MEMORY_TYPE type) = 0;                 // 15
    virtual AMF_RESULT Interop(AMF_MEMORY_TYPE type) = 0;                 // 16
    virtual AMF_DATA_TYPE GetDataType() = 0;                              // 17
    virtual amf_bool IsReusable() = 0;                                    // 18
    virtual void SetPts(amf_pts pts) = 0;                                 // 19
    virtual amf_pts GetPts() = 0;                                         // 20
    virtual void SetDuration(amf_pts duration) = 0;                       // 21
    virtual amf_pts GetDuration() = 0;                                    // 22
};

// Bytes in host memory: the encoder's output. GetNative points at GetSize bytes that stay valid
// while the caller holds its reference.
class AMFBuffer : public AMFData {
public:
    virtual AMF_RESULT SetSize(amf_size newSize) = 0;                 // 23
    virtual amf_size GetSize() = 0;                                   // 24
    virtual void* GetNative() = 0;                                    // 25
    virtual void AddBufferObserver(AMFBufferObserver* pObserver) = 0;     // 26
    virtual void RemoveBufferObserver(AMFBufferObserver* pObserver) = 0;  // 27
};

// A picture. One made by CreateSurfaceFromDX11Native wraps the caller's texture without a copy
// and holds a reference to it until the surface is released.
class AMFSurface : public AMFData {
public:
    virtual AMF_SURFACE_FORMAT GetFormat() = 0;                                          // 23
    virtual amf_size GetPlanesCount() = 0;                                               // 24
    virtual AMFPlane* GetPlaneAt(amf_size index) = 0;                                    // 25
    virtual AMFPlane* GetPlane(AMF_PLANE_TYPE type) = 0;                                 // 26
    virtual AMF_FRAME_TYPE GetFrameType() = 0;                                           // 27
    virtual void SetFrameType(AMF_FRAME_TYPE type) = 0;                                  // 28
    virtual AMF_RESULT SetCrop(amf_int32 x, amf_int32 y, amf_int32 width, amf_int32 height) = 0;  // 29
    virtual AMF_RESULT CopySurfaceRegion(AMFSurface* pDest, amf_int32 dstX, amf_int32 dstY, amf_int32 srcX,
                                         amf_int32 srcY, amf_int32 width, amf_int32 height) = 0;  // 30
    virtual void AddSurfaceObserver(AMFSurfaceObserver* pObserver) = 0;                  // 31
    virtual void RemoveSurfaceObserver(AMFSurfaceObserver* pObserver) = 0;               // 32
};

// The device binding that components and surfaces share. InitDX11 takes an ID3D11Device* (the
// context keeps a reference); Terminate drops the device and everything made on it.
class AMFContext : public AMFPropertyStorage {
public:
    virtual AMF_RESULT Terminate() = 0;                                          // 13
    virtual AMF_RESULT InitDX9(void* pDX9Device) = 0;                            // 14
    virtual void* GetDX9Device(AMF_DX_VERSION dxVersionRequired) = 0;            // 15
    virtual AMF_RESULT LockDX9() = 0;                                            // 16
    virtual AMF_RESULT UnlockDX9() = 0;                                          // 17
    virtual AMF_RESULT InitDX11(void* pDX11Device, AMF_DX_VERSION dxVersionRequired) = 0;  // 18
    virtual void* GetDX11Device(AMF_DX_VERSION dxVersionRequired) = 0;           // 19
    virtual AMF_RESULT LockDX11() = 0;                                           // 20
    virtual AMF_RESULT UnlockDX11() = 0;                                         // 21
    virtual AMF_RESULT InitOpenCL(void* pCommandQueue) = 0;                      // 22
    virtual void* GetOpenCLContext() = 0;                                        // 23
    virtual void* GetOpenCLCommandQueue() = 0;                                   // 24
    virtual void* GetOpenCLDeviceID() = 0;                                       // 25
    virtual AMF_RESULT GetOpenCLComputeFactory(AMFComputeFactory** ppFactory) = 0;  // 26
    virtual AMF_RESULT InitOpenCLEx(AMFComputeDevice* pDevice) = 0;              // 27
    virtual AMF_RESULT LockOpenCL() = 0;                                         // 28
    virtual AMF_RESULT UnlockOpenCL() = 0;                                       // 29
    virtual AMF_RESULT InitOpenGL(amf_handle hOpenGLContext, amf_handle hWindow, amf_handle hDC) = 0;  // 30
    virtual amf_handle GetOpenGLContext() = 0;                                   // 31
    virtual amf_handle GetOpenGLDrawable() = 0;                                  // 32
    virtual AMF_RESULT LockOpenGL() = 0;                                         // 33
    virtual AMF_RESULT UnlockOpenGL() = 0;                                       // 34
    virtual AMF_RESULT InitXV(void* pXVDevice) = 0;                              // 35
    virtual void* GetXVDevice() = 0;                                             // 36
    virtual AMF_RESULT LockXV() = 0;                                             // 37
    virtual AMF_RESULT UnlockXV() = 0;                                           // 38
    virtual AMF_RESULT InitGralloc(void* pGrallocDevice) = 0;                    // 39
    virtual void* GetGrallocDevice() = 0;                                        // 40
    virtual AMF_RESULT LockGralloc() = 0;                                        // 41
    virtual AMF_RESULT UnlockGralloc() = 0;                                      // 42
    virtual AMF_RESULT AllocBuffer(AMF_MEMORY_TYPE type, amf_size size, AMFBuffer** ppBuffer) = 0;  // 43
    virtual AMF_RESULT AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, amf_int32 width,
                                    amf_int32 height, AMFSurface** ppSurface) = 0;  // 44
    virtual AMF_RESULT AllocAudioBuffer(AMF_MEMORY_TYPE type, int32_t format, amf_int32 samples,
                                        amf_int32 sampleRate, amf_int32 channels, void** ppAudioBuffer) = 0;  // 45
    virtual AMF_RESULT CreateBufferFromHostNative(void* pHostBuffer, amf_size size, AMFBuffer** ppBuffer,
                                                  AMFBufferObserver* pObserver) = 0;  // 46
    virtual AMF_RESULT CreateSurfaceFromHostNative(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height,
                                                   amf_int32 hPitch, amf_int32 vPitch, void* pData,
                                                   AMFSurface** ppSurface, AMFSurfaceObserver* pObserver) = 0;  // 47
    virtual AMF_RESULT CreateSurfaceFromDX9Native(void* pDX9Surface, AMFSurface** ppSurface,
                                                  AMFSurfaceObserver* pObserver) = 0;  // 48
    // pDX11Surface is an ID3D11Texture2D*; pObserver may be null.
    virtual AMF_RESULT CreateSurfaceFromDX11Native(void* pDX11Surface, AMFSurface** ppSurface,
                                                   AMFSurfaceObserver* pObserver) = 0;  // 49
    virtual AMF_RESULT CreateSurfaceFromOpenGLNative(AMF_SURFACE_FORMAT format, amf_handle hGLTextureID,
                                                     AMFSurface** ppSurface, AMFSurfaceObserver* pObserver) = 0;  // 50
    virtual AMF_RESULT CreateSurfaceFromGrallocNative(amf_handle hGrallocSurface, AMFSurface** ppSurface,
                                                      AMFSurfaceObserver* pObserver) = 0;  // 51
    virtual AMF_RESULT CreateSurfaceFromOpenCLNative(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height,
                                                     void** pClPlanes, AMFSurface** ppSurface,
                                                     AMFSurfaceObserver* pObserver) = 0;  // 52
    virtual AMF_RESULT CreateBufferFromOpenCLNative(void* pCLBuffer, amf_size size, AMFBuffer** ppBuffer) = 0;  // 53
    virtual AMF_RESULT GetCompute(AMF_MEMORY_TYPE eMemType, AMFCompute** ppCompute) = 0;  // 54
};

// An encoder. Properties are set before Init (and per picture on the input surface); after Init
// the component takes one surface per SubmitInput (AMF_INPUT_FULL: take output first) and hands
// back AMFData (a buffer for encoders) from QueryOutput, or AMF_REPEAT / a null object while the
// picture is not ready. The output object's properties describe the picture (the output data
// type says IDR, I or P).
class AMFComponent : public AMFPropertyStorageEx {
public:
    virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height) = 0;  // 17
    virtual AMF_RESULT ReInit(amf_int32 width, amf_int32 height) = 0;                         // 18
    virtual AMF_RESULT Terminate() = 0;                                                       // 19
    virtual AMF_RESULT Drain() = 0;                                                           // 20
    virtual AMF_RESULT Flush() = 0;                                                           // 21
    virtual AMF_RESULT SubmitInput(AMFData* pData) = 0;                                       // 22
    virtual AMF_RESULT QueryOutput(AMFData** ppData) = 0;                                     // 23
    virtual AMFContext* GetContext() = 0;                                                     // 24
    virtual AMF_RESULT SetOutputDataAllocatorCB(AMFDataAllocatorCB* callback) = 0;            // 25
    virtual AMF_RESULT GetCaps(AMFCaps** ppCaps) = 0;                                         // 26
    virtual AMF_RESULT Optimize(AMFComponentOptimizationCallback* pCallback) = 0;             // 27
};

// The runtime's entry object, returned by AMFInit. It is not reference counted (no AMFInterface
// slots) and lives as long as the library is loaded; never released.
class AMFFactory {
public:
    virtual AMF_RESULT CreateContext(AMFContext** ppContext) = 0;  // 0
    // id is the component's wide name, e.g. L"AMFVideoEncoderVCE_AVC".
    virtual AMF_RESULT CreateComponent(AMFContext* pContext, const wchar_t* id, AMFComponent** ppComponent) = 0;  // 1
    virtual AMF_RESULT SetCacheFolder(const wchar_t* path) = 0;  // 2
    virtual const wchar_t* GetCacheFolder() = 0;                 // 3
    virtual AMF_RESULT GetDebug(AMFDebug** ppDebug) = 0;         // 4
    virtual AMF_RESULT GetTrace(AMFTrace** ppTrace) = 0;         // 5
    virtual AMF_RESULT GetPrograms(AMFPrograms** ppPrograms) = 0;  // 6
};

// Versions are packed into 64 bits: major in the top 16, then minor, sub-minor and build.
constexpr uint64_t makeVersion(uint64_t major, uint64_t minor, uint64_t subMinor, uint64_t build) {
    return (major << 48) | (minor << 32) | (subMinor << 16) | build;
}
constexpr uint64_t kRequestedVersion = makeVersion(1, 5, 3, 0);
static_assert(kRequestedVersion == 0x0001000500030000ull);

// The library's exported "AMFInit": checks the caller's interface version and gives out the
// factory.
using AMFInit_Fn = AMF_RESULT (*)(uint64_t version, AMFFactory** ppFactory);
constexpr const char* kInitFunctionName = "AMFInit";

}  // namespace amf
