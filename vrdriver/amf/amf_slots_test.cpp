// The encoder runtime calls nothing of ours, but the driver calls the runtime's objects by slot
// number. These tests build objects from our declarations, then call them the way a caller
// compiled against the runtime's published layout would: by the slot number that layout gives
// each operation. A reordered, missing or extra declaration runs the wrong operation here.
#include "vrdriver/amf/amf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace amf;

// Name of the operation that last ran, set from the stringized name in each body; it is compared
// with strcmp, so only its text matters, not its address.
const char* g_last = "";
// Copy of the variant SetProperty last received, compared byte for byte in the argument test.
AMFVariantStruct g_lastValue{};
// The name pointer exactly as received, pointing at the caller's wide literal, which is enough
// because the tests read it straight after the call.
const wchar_t* g_lastName = nullptr;

// One recording body per operation: remember which one ran, return the type's zero.
#define OP(ret, name, params, cv) \
    ret name params cv override { \
        g_last = #name;           \
        return static_cast<ret>(0); \
    }
// Void operations get their own macro, which records the name and returns nothing.
#define VOP(name, params) \
    void name params override { g_last = #name; }

// The order of the overrides inside these macros does not decide any slot: each override takes the
// slot its base declaration has in amf.h, so it is the header's order that these tests check.
#define INTERFACE_OPS                                            \
    OP(amf_long, Acquire, (), )                                  \
    OP(amf_long, Release, (), )                                  \
    OP(AMF_RESULT, QueryInterface, (const AMFGuid&, void**), )

// SetProperty is written out by hand so it keeps both the name and the by-value variant; the
// argument test reads them back.
#define STORAGE_OPS                                                                     \
    AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {      \
        g_last = "SetProperty";                                                         \
        g_lastName = name;                                                              \
        g_lastValue = value;                                                            \
        return AMF_OK;                                                                  \
    }                                                                                   \
    OP(AMF_RESULT, GetProperty, (const wchar_t*, AMFVariantStruct*), const)             \
    OP(amf_bool, HasProperty, (const wchar_t*), const)                                  \
    OP(amf_size, GetPropertyCount, (), const)                                           \
    OP(AMF_RESULT, GetPropertyAt, (amf_size, wchar_t*, amf_size, AMFVariantStruct*), const) \
    OP(AMF_RESULT, Clear, (), )                                                         \
    OP(AMF_RESULT, AddTo, (AMFPropertyStorage*, amf_bool, amf_bool), const)             \
    OP(AMF_RESULT, CopyTo, (AMFPropertyStorage*, amf_bool), const)                      \
    VOP(AddObserver, (AMFPropertyStorageObserver*))                                     \
    VOP(RemoveObserver, (AMFPropertyStorageObserver*))

// Shared by Buffer and Surface, whose AMFData slots 13 to 22 are the same.
#define DATA_OPS                                          \
    OP(AMF_MEMORY_TYPE, GetMemoryType, (), )              \
    OP(AMF_RESULT, Duplicate, (AMF_MEMORY_TYPE, AMFData**), ) \
    OP(AMF_RESULT, Convert, (AMF_MEMORY_TYPE), )          \
    OP(AMF_RESULT, Interop, (AMF_MEMORY_TYPE), )          \
    OP(AMF_DATA_TYPE, GetDataType, (), )                  \
    OP(amf_bool, IsReusable, (), )                        \
    VOP(SetPts, (amf_pts))                                \
    OP(amf_pts, GetPts, (), )                             \
    VOP(SetDuration, (amf_pts))                           \
    OP(amf_pts, GetDuration, (), )

// Every stub is final and overrides every pure operation. The stubs cannot be instantiated if a
// header declaration has no override here, and an override whose name or signature the header
// lacks does not compile.
struct Buffer final : AMFBuffer {
    INTERFACE_OPS
    STORAGE_OPS
    DATA_OPS
    OP(AMF_RESULT, SetSize, (amf_size), )
    OP(amf_size, GetSize, (), )
    OP(void*, GetNative, (), )
    VOP(AddBufferObserver, (AMFBufferObserver*))
    VOP(RemoveBufferObserver, (AMFBufferObserver*))
};

// Surface's own slots run from 23 to 32, after the ten AMFData operations.
struct Surface final : AMFSurface {
    INTERFACE_OPS
    STORAGE_OPS
    DATA_OPS
    OP(AMF_SURFACE_FORMAT, GetFormat, (), )
    OP(amf_size, GetPlanesCount, (), )
    OP(AMFPlane*, GetPlaneAt, (amf_size), )
    OP(AMFPlane*, GetPlane, (AMF_PLANE_TYPE), )
    OP(AMF_FRAME_TYPE, GetFrameType, (), )
    VOP(SetFrameType, (AMF_FRAME_TYPE))
    OP(AMF_RESULT, SetCrop, (amf_int32, amf_int32, amf_int32, amf_int32), )
    OP(AMF_RESULT, CopySurfaceRegion, (AMFSurface*, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32), )
    VOP(AddSurfaceObserver, (AMFSurfaceObserver*))
    VOP(RemoveSurfaceObserver, (AMFSurfaceObserver*))
};

// Context is the longest class, with its own slots running from 13 to 54.
struct Context final : AMFContext {
    INTERFACE_OPS
    STORAGE_OPS
    OP(AMF_RESULT, Terminate, (), )
    OP(AMF_RESULT, InitDX9, (void*), )
    OP(void*, GetDX9Device, (AMF_DX_VERSION), )
    OP(AMF_RESULT, LockDX9, (), )
    OP(AMF_RESULT, UnlockDX9, (), )
    AMF_RESULT InitDX11(void* device, AMF_DX_VERSION v) override {
        g_last = "InitDX11";
        // This answers OK only when the device argument is the context itself and the level is
        // AMF_DX11_0, so the test sees both arguments landing in their own positions.
        return device == this && v == AMF_DX11_0 ? AMF_OK : AMF_INVALID_ARG;
    }
    OP(void*, GetDX11Device, (AMF_DX_VERSION), )
    OP(AMF_RESULT, LockDX11, (), )
    OP(AMF_RESULT, UnlockDX11, (), )
    OP(AMF_RESULT, InitOpenCL, (void*), )
    OP(void*, GetOpenCLContext, (), )
    OP(void*, GetOpenCLCommandQueue, (), )
    OP(void*, GetOpenCLDeviceID, (), )
    OP(AMF_RESULT, GetOpenCLComputeFactory, (AMFComputeFactory**), )
    OP(AMF_RESULT, InitOpenCLEx, (AMFComputeDevice*), )
    OP(AMF_RESULT, LockOpenCL, (), )
    OP(AMF_RESULT, UnlockOpenCL, (), )
    OP(AMF_RESULT, InitOpenGL, (amf_handle, amf_handle, amf_handle), )
    OP(amf_handle, GetOpenGLContext, (), )
    OP(amf_handle, GetOpenGLDrawable, (), )
    OP(AMF_RESULT, LockOpenGL, (), )
    OP(AMF_RESULT, UnlockOpenGL, (), )
    OP(AMF_RESULT, InitXV, (void*), )
    OP(void*, GetXVDevice, (), )
    OP(AMF_RESULT, LockXV, (), )
    OP(AMF_RESULT, UnlockXV, (), )
    OP(AMF_RESULT, InitGralloc, (void*), )
    OP(void*, GetGrallocDevice, (), )
    OP(AMF_RESULT, LockGralloc, (), )
    OP(AMF_RESULT, UnlockGralloc, (), )
    OP(AMF_RESULT, AllocBuffer, (AMF_MEMORY_TYPE, amf_size, AMFBuffer**), )
    OP(AMF_RESULT, AllocSurface, (AMF_MEMORY_TYPE, AMF_SURFACE_FORMAT, amf_int32, amf_int32, AMFSurface**), )
    OP(AMF_RESULT, AllocAudioBuffer, (AMF_MEMORY_TYPE, int32_t, amf_int32, amf_int32, amf_int32, void**), )
    OP(AMF_RESULT, CreateBufferFromHostNative, (void*, amf_size, AMFBuffer**, AMFBufferObserver*), )
    OP(AMF_RESULT, CreateSurfaceFromHostNative,
       (AMF_SURFACE_FORMAT, amf_int32, amf_int32, amf_int32, amf_int32, void*, AMFSurface**, AMFSurfaceObserver*), )
    OP(AMF_RESULT, CreateSurfaceFromDX9Native, (void*, AMFSurface**, AMFSurfaceObserver*), )
    AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** out, AMFSurfaceObserver*) override {
        // The texture pointer is handed back as the surface, so the test can see that the first
        // argument arrived and that the out pointer was written through.
        g_last = "CreateSurfaceFromDX11Native";
        *out = static_cast<AMFSurface*>(texture);
        return AMF_OK;
    }
    OP(AMF_RESULT, CreateSurfaceFromOpenGLNative, (AMF_SURFACE_FORMAT, amf_handle, AMFSurface**, AMFSurfaceObserver*), )
    OP(AMF_RESULT, CreateSurfaceFromGrallocNative, (amf_handle, AMFSurface**, AMFSurfaceObserver*), )
    OP(AMF_RESULT, CreateSurfaceFromOpenCLNative,
       (AMF_SURFACE_FORMAT, amf_int32, amf_int32, void**, AMFSurface**, AMFSurfaceObserver*), )
    OP(AMF_RESULT, CreateBufferFromOpenCLNative, (void*, amf_size, AMFBuffer**), )
    OP(AMF_RESULT, GetCompute, (AMF_MEMORY_TYPE, AMFCompute**), )
};

struct Component final : AMFComponent {
    INTERFACE_OPS
    STORAGE_OPS
    OP(amf_size, GetPropertiesInfoCount, (), const)
    OP(AMF_RESULT, GetPropertyInfoByName, (const wchar_t*, const AMFPropertyInfo**), const)
    OP(AMF_RESULT, GetPropertyInfoAt, (amf_size, const AMFPropertyInfo**), const)
    OP(AMF_RESULT, ValidateProperty, (const wchar_t*, AMFVariantStruct, AMFVariantStruct*), const)
    AMF_RESULT Init(AMF_SURFACE_FORMAT f, amf_int32 w, amf_int32 h) override {
        g_last = "Init";
        // Only BGRA at 3328×1792 is accepted, so a swapped width and height, or a wrong format,
        // yields AMF_INVALID_ARG.
        return f == AMF_SURFACE_BGRA && w == 3328 && h == 1792 ? AMF_OK : AMF_INVALID_ARG;
    }
    OP(AMF_RESULT, ReInit, (amf_int32, amf_int32), )
    OP(AMF_RESULT, Terminate, (), )
    OP(AMF_RESULT, Drain, (), )
    OP(AMF_RESULT, Flush, (), )
    OP(AMF_RESULT, SubmitInput, (AMFData*), )
    OP(AMF_RESULT, QueryOutput, (AMFData**), )
    OP(AMFContext*, GetContext, (), )
    OP(AMF_RESULT, SetOutputDataAllocatorCB, (AMFDataAllocatorCB*), )
    OP(AMF_RESULT, GetCaps, (AMFCaps**), )
    OP(AMF_RESULT, Optimize, (AMFComponentOptimizationCallback*), )
};

// AMFFactory has no AMFInterface base, so CreateContext sits at slot 0 rather than 3.
struct Factory final : AMFFactory {
    OP(AMF_RESULT, CreateContext, (AMFContext**), )
    AMF_RESULT CreateComponent(AMFContext*, const wchar_t* id, AMFComponent**) override {
        g_last = "CreateComponent";
        // The id is kept so the test can compare the component name that crossed the call.
        g_lastName = id;
        return AMF_OK;
    }
    OP(AMF_RESULT, SetCacheFolder, (const wchar_t*), )
    OP(const wchar_t*, GetCacheFolder, (), )
    OP(AMF_RESULT, GetDebug, (AMFDebug**), )
    OP(AMF_RESULT, GetTrace, (AMFTrace**), )
    OP(AMF_RESULT, GetPrograms, (AMFPrograms**), )
};

// Reads the table pointer stored in the object's first word, then entry `index`. Callers first
// cast the object to its single interface base, so that first word is that interface's table, as
// it would be for a caller of the runtime.
void* slot(void* object, int index) { return (*static_cast<void***>(object))[index]; }

// Calls slot `index` of `object` with every argument pointing at zeroed scratch memory, so an
// operation that reads a pointer argument (the variant travels as one on Windows) or writes
// through one stays inside it whatever its real parameter list is.
void callAnyArgs(void* object, int index) {
    // The scratch is static, so it outlives every call, and its 16-byte alignment suits any
    // argument type an operation might read from it; 256 bytes covers the 24-byte variant and any
    // single pointer-sized write.
    alignas(16) static unsigned char scratch[256];
    // Zeroed before every call, so whatever one operation wrote (CreateSurfaceFromDX11Native
    // stores a pointer through its out argument) is not what the next one reads.
    std::memset(scratch, 0, sizeof scratch);
    void* s = scratch;
    using Any = void (*)(void*, void*, void*, void*, void*, void*, void*, void*, void*);
    // The object goes first as the implicit this, then eight scratch pointers, as many as the
    // longest parameter list declared here (CreateSurfaceFromHostNative); an operation that takes
    // fewer simply never looks at the rest. Integer parameters receive pointer bits, which the
    // recording bodies ignore, and InitDX11 and Init then answer AMF_INVALID_ARG but still record
    // their names.
    reinterpret_cast<Any>(slot(object, index))(object, s, s, s, s, s, s, s, s);
}

// A row pairs a class tag (matched by text), a slot number, and the operation name expected to run
// there.
struct SlotCase {
    const char* cls;
    int index;
    const char* name;
};

// Every operation the driver calls and every slot before it in each class, at the number the
// runtime's layout gives it. The inherited slots are checked on each concrete class because a
// slip in a base class moves every later slot of every class built on it.
const SlotCase kCases[] = {
    {"buffer", 0, "Acquire"},           {"buffer", 1, "Release"},
    {"buffer", 3, "SetProperty"},       {"buffer", 4, "GetProperty"},
    {"buffer", 8, "Clear"},             {"buffer", 12, "RemoveObserver"},
    {"buffer", 13, "GetMemoryType"},    {"buffer", 17, "GetDataType"},
    {"buffer", 22, "GetDuration"},      {"buffer", 23, "SetSize"},
    {"buffer", 24, "GetSize"},          {"buffer", 25, "GetNative"},
    {"buffer", 27, "RemoveBufferObserver"},
    {"surface", 1, "Release"},          {"surface", 3, "SetProperty"},
    {"surface", 23, "GetFormat"},       {"surface", 30, "CopySurfaceRegion"},
    {"surface", 32, "RemoveSurfaceObserver"},
    {"context", 1, "Release"},          {"context", 12, "RemoveObserver"},
    {"context", 13, "Terminate"},       {"context", 17, "UnlockDX9"},
    {"context", 18, "InitDX11"},        {"context", 21, "UnlockDX11"},
    {"context", 29, "UnlockOpenCL"},    {"context", 42, "UnlockGralloc"},
    {"context", 48, "CreateSurfaceFromDX9Native"},
    {"context", 49, "CreateSurfaceFromDX11Native"},
    {"context", 54, "GetCompute"},
    {"component", 1, "Release"},        {"component", 3, "SetProperty"},
    {"component", 4, "GetProperty"},    {"component", 13, "GetPropertiesInfoCount"},
    {"component", 14, "GetPropertyInfoByName"},
    {"component", 15, "GetPropertyInfoAt"},
    {"component", 16, "ValidateProperty"},
    {"component", 17, "Init"},          {"component", 19, "Terminate"},
    {"component", 22, "SubmitInput"},   {"component", 23, "QueryOutput"},
    {"component", 27, "Optimize"},
    {"factory", 0, "CreateContext"},    {"factory", 1, "CreateComponent"},
    {"factory", 6, "GetPrograms"},
};

// One object of each class is enough, because the recording bodies keep no state in the object.
TEST(AmfSlots, EachOperationSitsAtThePublishedSlot) {
    Buffer buffer;
    Surface surface;
    Context context;
    Component component;
    Factory factory;
    for (const SlotCase& c : kCases) {
        // Each object is cast to its interface base before becoming void*, so slot() reads the
        // same table a runtime caller would.
        void* obj = !std::strcmp(c.cls, "buffer")    ? static_cast<void*>(static_cast<AMFBuffer*>(&buffer))
                    : !std::strcmp(c.cls, "surface") ? static_cast<void*>(static_cast<AMFSurface*>(&surface))
                    : !std::strcmp(c.cls, "context") ? static_cast<void*>(static_cast<AMFContext*>(&context))
                    : !std::strcmp(c.cls, "component")
                        ? static_cast<void*>(static_cast<AMFComponent*>(&component))
                        : static_cast<void*>(static_cast<AMFFactory*>(&factory));
        // Cleared first, so a slot that lands on a body which records nothing fails the check
        // instead of passing with the previous name.
        g_last = "";
        callAnyArgs(obj, c.index);
        // The message names the class and slot, because the name alone can appear in several
        // classes.
        EXPECT_STREQ(g_last, c.name) << c.cls << " slot " << c.index;
    }
}

// The arguments of the operations the driver relies on arrive where the runtime expects them,
// called by slot number with the runtime's parameter lists (the variant by value included).
TEST(AmfSlots, ArgumentsArriveThroughTheSlots) {
    Context context;
    AMFContext* ctx = &context;
    // A plain function pointer takes the object as an explicit first argument; on x64 a member
    // call passes this in the same place.
    auto initDX11 = reinterpret_cast<AMF_RESULT (*)(void*, void*, AMF_DX_VERSION)>(slot(ctx, 18));
    EXPECT_EQ(initDX11(ctx, ctx, AMF_DX11_0), AMF_OK);
    // Changing only the level to AMF_DX11_1 turns the answer into AMF_INVALID_ARG, which shows
    // that the third argument, not just the second, reaches the body.
    EXPECT_EQ(initDX11(ctx, ctx, AMF_DX11_1), AMF_INVALID_ARG);

    Surface surface;
    AMFSurface* out = nullptr;
    auto wrap = reinterpret_cast<AMF_RESULT (*)(void*, void*, AMFSurface**, void*)>(slot(ctx, 49));
    // The surface's address goes in as the texture and should come back unchanged through `out`.
    EXPECT_EQ(wrap(ctx, static_cast<AMFSurface*>(&surface), &out, nullptr), AMF_OK);
    EXPECT_EQ(out, static_cast<AMFSurface*>(&surface));

    Component component;
    AMFComponent* comp = &component;
    auto init = reinterpret_cast<AMF_RESULT (*)(void*, AMF_SURFACE_FORMAT, int32_t, int32_t)>(slot(comp, 17));
    EXPECT_EQ(init(comp, AMF_SURFACE_BGRA, 3328, 1792), AMF_OK);
    // Here only the format differs, so a rejection shows that the format argument is read in its
    // own position.
    EXPECT_EQ(init(comp, AMF_SURFACE_RGBA, 3328, 1792), AMF_INVALID_ARG);

    // The variant is passed by value with the runtime's signature. On Microsoft x64 a 24-byte
    // record travels as the address of a copy the caller makes, which is what the override
    // receives.
    auto setProperty = reinterpret_cast<AMF_RESULT (*)(void*, const wchar_t*, AMFVariantStruct)>(slot(comp, 3));
    // Each row pairs a variant built by the header's helpers with the tag the callee should see,
    // covering the four scalar kinds the driver sets.
    const struct {
        AMFVariantStruct v;
        AMF_VARIANT_TYPE type;
    } values[] = {
        {variantInt64(666666), AMF_VARIANT_INT64},
        {variantBool(true), AMF_VARIANT_BOOL},
        {variantSize(3328, 1792), AMF_VARIANT_SIZE},
        {variantRate(90, 1), AMF_VARIANT_RATE},
    };
    for (const auto& row : values) {
        // Reset, so a value left over from the previous row cannot satisfy the comparison.
        g_lastValue = {};
        // Every row reuses one property name because the stub only records; it does not check that
        // the kind fits the name.
        EXPECT_EQ(setProperty(comp, L"TargetBitrate", row.v), AMF_OK);
        EXPECT_EQ(std::wstring(g_lastName), L"TargetBitrate");
        EXPECT_EQ(g_lastValue.type, row.type);
        // All 24 bytes are compared, covering the tag, the value at offset 8 and the bytes a bool
        // or size leaves unused, which the helpers zero through their `{}` initialisation.
        EXPECT_EQ(std::memcmp(&g_lastValue, &row.v, sizeof row.v), 0);
    }

    Factory factory;
    auto create = reinterpret_cast<AMF_RESULT (*)(void*, AMFContext*, const wchar_t*, AMFComponent**)>(slot(&factory, 1));
    // A null out pointer is fine here, because this CreateComponent never writes through it.
    EXPECT_EQ(create(&factory, ctx, L"AMFVideoEncoderHW_HEVC", nullptr), AMF_OK);
    EXPECT_EQ(std::wstring(g_lastName), L"AMFVideoEncoderHW_HEVC");
}

TEST(AmfSlots, VersionAndIdentifiersAreTheRuntimes) {
    // Unpacks the 16-bit fields of makeVersion in turn: major 1 from the top, then 5, 3 and a
    // build of 0.
    EXPECT_EQ(kRequestedVersion >> 48, 1u);
    EXPECT_EQ((kRequestedVersion >> 32) & 0xFFFF, 5u);
    EXPECT_EQ((kRequestedVersion >> 16) & 0xFFFF, 3u);
    EXPECT_EQ(kRequestedVersion & 0xFFFF, 0u);
    // The buffer identifier's bytes in memory, as the runtime compares them.
    const uint8_t bufferBytes[16] = {0x48, 0x72, 0x4b, 0xb0, 0xf0, 0xb6, 0x21, 0x43,
                                     0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb};
    // data1, data2 and data3 are stored in the machine's little-endian order, so their bytes
    // appear reversed against the constant's spelling, while data4 keeps its written order.
    EXPECT_EQ(std::memcmp(&kIIDBuffer, bufferBytes, 16), 0);
    // operator== compares field by field, so two distinct identifiers must compare unequal and one
    // identifier must equal itself.
    EXPECT_FALSE(kIIDBuffer == kIIDSurface);
    EXPECT_TRUE(kIIDData == kIIDData);
}

}  // namespace
