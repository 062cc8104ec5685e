// The encoder over a fake AMF runtime, in-process: the factory AMFInit hands out, the context on
// the device, the component by name, every property in order, the surface made from the input
// texture, forced IDRs, the output poll and the output type that tells a key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "vrdriver/amf/amf.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/encoder.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/gpu.h"
#include "vrdriver/gpu_compositor_cpu.h"

namespace zc::vrd {
namespace {

using namespace amf;
using test::LogFile;
using Strings = std::vector<std::string>;

// Truncates each wide character to a char, which is enough for the ASCII property and component
// names used here.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; w++) s.push_back(char(*w));
    return s;
}

// Formats a variant the way the expected call strings spell it, for example a size as 3328x1792
// and a rate as 90/1.
std::string show(const AMFVariantStruct& v) {
    switch (v.type) {
    case AMF_VARIANT_BOOL: return v.boolValue ? "true" : "false";
    case AMF_VARIANT_INT64: return std::to_string(v.int64Value);
    case AMF_VARIANT_SIZE: return std::to_string(v.sizeValue.width) + "x" + std::to_string(v.sizeValue.height);
    case AMF_VARIANT_RATE: return std::to_string(v.rateValue.num) + "/" + std::to_string(v.rateValue.den);
    default: return "type " + std::to_string(int(v.type));
    }
}

// What the runtime was asked, and how it answers.
struct AmfRuntime {
    // Each entry is one recorded call, such as create context or component X set Name = value.
    Strings calls;                           // in order, across every object
    // Absent names answer AMF_OK; the tests put one name here to make just that call fail.
    std::map<std::string, AMF_RESULT> fail;  // by call name
    // The version that encodeAmf's open passed to AMFInit, checked against the requested constant.
    uint64_t version = 0;
    void* device = nullptr;
    AMF_DX_VERSION dx{};
    void* wrapped = nullptr;  // texture given to CreateSurfaceFromDX11Native
    // With 150, polls 1 through 149 answer REPEAT and poll 150 hands out the buffer; with 1, the
    // first poll does.
    int readyAfter = 1;       // QueryOutput answers REPEAT this many times less one
    // Answers AMF_OK with a null pointer instead, which encodeAmf must keep polling through just
    // as it does for REPEAT.
    bool outputNullInsteadOfRepeat = false;
    // Reset by SubmitInput, so after an encode it holds the number of QueryOutput calls for that
    // frame.
    int polls = 0;
    // Copied into each FakeBuffer when it is made, so tests compare out against this.
    std::vector<uint8_t> output = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    std::optional<AMFVariantStruct> outputType;  // none: property not set
    // Raised by each Object constructor and lowered when its last reference goes; TearDown expects
    // 0.
    int live = 0;                                // objects handed out and not released
};
// Global so that amfInit, a plain function, and the fakes can reach the fixture's runtime; SetUp
// points it at the current test.
AmfRuntime* rt = nullptr;

// Records the call before looking up its result, so failing calls also appear in calls.
AMF_RESULT answer(const std::string& name) {
    rt->calls.push_back(name);
    auto it = rt->fail.find(name);
    return it == rt->fail.end() ? AMF_OK : it->second;
}

// Reference counting and a property store that records what it is given.
template <class Base>
struct Object : Base {
    // Prefixes each recorded SetProperty, for example surface or component AMFVideoEncoderHW_HEVC.
    std::string tag;
    // Starts at 1 for the creator's reference; Release deletes the object when the count reaches
    // 0.
    long refs = 1;
    std::map<std::string, AMFVariantStruct> props;
    explicit Object(std::string t) : tag(std::move(t)) { rt->live++; }
    virtual ~Object() = default;
    amf_long Acquire() override { return ++refs; }
    amf_long Release() override {
        long r = --refs;
        if (r == 0) {
            rt->live--;
            delete this;
        }
        return r;
    }
    // Offers no interfaces by default; only FakeBuffer answers for the buffer IID.
    AMF_RESULT QueryInterface(const AMFGuid&, void**) override { return AMF_NO_INTERFACE; }
    AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {
        rt->calls.push_back(tag + " set " + narrow(name) + " = " + show(value));
        props[narrow(name)] = value;
        return AMF_OK;
    }
    // Answers AMF_NOT_FOUND for a name never set, which is how an output with no picture type is
    // shown to encodeAmf.
    AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* v) const override {
        auto it = props.find(narrow(name));
        if (it == props.end()) return AMF_NOT_FOUND;
        *v = it->second;
        return AMF_OK;
    }
    amf_bool HasProperty(const wchar_t* name) const override { return props.count(narrow(name)) != 0; }
    amf_size GetPropertyCount() const override { return props.size(); }
    AMF_RESULT GetPropertyAt(amf_size, wchar_t*, amf_size, AMFVariantStruct*) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Clear() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AddTo(AMFPropertyStorage*, amf_bool, amf_bool) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT CopyTo(AMFPropertyStorage*, amf_bool) const override { return AMF_NOT_IMPLEMENTED; }
    void AddObserver(AMFPropertyStorageObserver*) override {}
    void RemoveObserver(AMFPropertyStorageObserver*) override {}
};

// Fills in the AMFData methods that encodeAmf does not use, with fixed answers.
template <class Base>
struct DataObject : Object<Base> {
    using Object<Base>::Object;
    AMF_MEMORY_TYPE GetMemoryType() override { return AMF_MEMORY_HOST; }
    AMF_RESULT Duplicate(AMF_MEMORY_TYPE, AMFData**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Convert(AMF_MEMORY_TYPE) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Interop(AMF_MEMORY_TYPE) override { return AMF_NOT_IMPLEMENTED; }
    AMF_DATA_TYPE GetDataType() override { return AMF_DATA_BUFFER; }
    amf_bool IsReusable() override { return false; }
    void SetPts(amf_pts) override {}
    amf_pts GetPts() override { return 0; }
    void SetDuration(amf_pts) override {}
    amf_pts GetDuration() override { return 0; }
};

struct FakeBuffer final : DataObject<AMFBuffer> {
    std::vector<uint8_t> bytes;
    // Takes a copy of the runtime's output bytes at creation, so later changes to rt->output do
    // not alter a buffer already handed out.
    FakeBuffer() : DataObject("buffer"), bytes(rt->output) {}
    AMF_RESULT QueryInterface(const AMFGuid& iid, void** out) override {
        if (!(iid == kIIDBuffer)) return AMF_NO_INTERFACE;
        // Adds a reference for the caller, matching encodeAmf releasing both data and buffer.
        Acquire();
        *out = static_cast<AMFBuffer*>(this);
        return AMF_OK;
    }
    AMF_RESULT SetSize(amf_size) override { return AMF_NOT_IMPLEMENTED; }
    amf_size GetSize() override { return bytes.size(); }
    void* GetNative() override { return bytes.data(); }
    void AddBufferObserver(AMFBufferObserver*) override {}
    void RemoveBufferObserver(AMFBufferObserver*) override {}
};

struct FakeSurface final : DataObject<AMFSurface> {
    FakeSurface() : DataObject("surface") {}
    AMF_SURFACE_FORMAT GetFormat() override { return AMF_SURFACE_RGBA; }
    amf_size GetPlanesCount() override { return 1; }
    AMFPlane* GetPlaneAt(amf_size) override { return nullptr; }
    AMFPlane* GetPlane(AMF_PLANE_TYPE) override { return nullptr; }
    AMF_FRAME_TYPE GetFrameType() override { return AMF_FRAME_PROGRESSIVE; }
    void SetFrameType(AMF_FRAME_TYPE) override {}
    AMF_RESULT SetCrop(amf_int32, amf_int32, amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT CopySurfaceRegion(AMFSurface*, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32) override {
        return AMF_NOT_IMPLEMENTED;
    }
    void AddSurfaceObserver(AMFSurfaceObserver*) override {}
    void RemoveSurfaceObserver(AMFSurfaceObserver*) override {}
};

struct FakeComponent final : Object<AMFComponent> {
    // The component id becomes part of the tag, which gives the expected call strings their
    // component prefix.
    explicit FakeComponent(std::string name) : Object("component " + name) {}
    amf_size GetPropertiesInfoCount() const override { return 0; }
    AMF_RESULT GetPropertyInfoByName(const wchar_t*, const AMFPropertyInfo**) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT GetPropertyInfoAt(amf_size, const AMFPropertyInfo**) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT ValidateProperty(const wchar_t*, AMFVariantStruct, AMFVariantStruct*) const override {
        return AMF_NOT_IMPLEMENTED;
    }
    AMF_RESULT Init(AMF_SURFACE_FORMAT f, amf_int32 w, amf_int32 h) override {
        // Records the format as its enum number and the size; the tests expect RGBA as init 5 and
        // BGRA as init 3.
        return answer("init " + std::to_string(int(f)) + " " + std::to_string(w) + "x" + std::to_string(h));
    }
    AMF_RESULT ReInit(amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Terminate() override { return answer("component terminate"); }
    AMF_RESULT Drain() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Flush() override { return AMF_NOT_IMPLEMENTED; }
    // Records submit even when it is told to fail, and holds an extra reference to the submitted
    // data in place of the previously held one.
    AMF_RESULT SubmitInput(AMFData* d) override {
        rt->polls = 0;
        AMF_RESULT r = answer("submit");
        if (held) held->Release(), held = nullptr;
        if (d) d->Acquire(), held = d;
        return r;
    }
    // An entry for query fails every poll at once. Polls are counted but never added to calls, so
    // expected call lists show no queries.
    AMF_RESULT QueryOutput(AMFData** out) override {
        rt->polls++;
        *out = nullptr;
        auto it = rt->fail.find("query");
        if (it != rt->fail.end()) return it->second;
        // Before readyAfter is reached, answers either REPEAT or AMF_OK with a null output, as
        // chosen by the test.
        if (rt->polls < rt->readyAfter) return rt->outputNullInsteadOfRepeat ? AMF_OK : AMF_REPEAT;
        // Handing out an output lets go of the held surface, so the surface is freed once its
        // frame is taken.
        if (held) held->Release(), held = nullptr;
        auto* b = new FakeBuffer;
        // Sets the picture type under the name for the codec this component was made for, and
        // leaves it unset when outputType is empty.
        if (rt->outputType) b->props[narrow(hevcOut ? L"HevcOutputDataType" : L"OutputDataType")] = *rt->outputType;
        *out = b;
        return AMF_OK;
    }
    AMFContext* GetContext() override { return nullptr; }
    AMF_RESULT SetOutputDataAllocatorCB(AMFDataAllocatorCB*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT GetCaps(AMFCaps**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT Optimize(AMFComponentOptimizationCallback*) override { return AMF_NOT_IMPLEMENTED; }
    // Releases a surface still held at destruction, so live can return to 0 after close.
    ~FakeComponent() override {
        if (held) held->Release();
    }
    AMFData* held = nullptr;  // the submitted surface until its output is taken
    bool hevcOut = false;
};

// Defines an override that returns a value-initialized result, for context and factory methods the
// encoder never calls.
#define NI(sig) \
    sig override { return {}; }
struct FakeContext final : Object<AMFContext> {
    FakeContext() : Object("context") {}
    AMF_RESULT Terminate() override { return answer("context terminate"); }
    AMF_RESULT InitDX11(void* dev, AMF_DX_VERSION v) override {
        // Stores the device and DirectX version so the tests can check that the encoder passed
        // gpu's device and AMF_DX11_0.
        rt->device = dev, rt->dx = v;
        return answer("init dx11");
    }
    AMF_RESULT CreateSurfaceFromDX11Native(void* tex, AMFSurface** out, AMFSurfaceObserver*) override {
        // Stores the texture before answering, so even a failing wrap shows which texture was
        // given.
        rt->wrapped = tex;
        AMF_RESULT r = answer("wrap texture");
        *out = r == AMF_OK ? new FakeSurface : nullptr;
        return r;
    }
    NI(AMF_RESULT InitDX9(void*))
    NI(void* GetDX9Device(AMF_DX_VERSION))
    NI(AMF_RESULT LockDX9())
    NI(AMF_RESULT UnlockDX9())
    NI(void* GetDX11Device(AMF_DX_VERSION))
    NI(AMF_RESULT LockDX11())
    NI(AMF_RESULT UnlockDX11())
    NI(AMF_RESULT InitOpenCL(void*))
    NI(void* GetOpenCLContext())
    NI(void* GetOpenCLCommandQueue())
    NI(void* GetOpenCLDeviceID())
    NI(AMF_RESULT GetOpenCLComputeFactory(AMFComputeFactory**))
    NI(AMF_RESULT InitOpenCLEx(AMFComputeDevice*))
    NI(AMF_RESULT LockOpenCL())
    NI(AMF_RESULT UnlockOpenCL())
    NI(AMF_RESULT InitOpenGL(amf_handle, amf_handle, amf_handle))
    NI(amf_handle GetOpenGLContext())
    NI(amf_handle GetOpenGLDrawable())
    NI(AMF_RESULT LockOpenGL())
    NI(AMF_RESULT UnlockOpenGL())
    NI(AMF_RESULT InitXV(void*))
    NI(void* GetXVDevice())
    NI(AMF_RESULT LockXV())
    NI(AMF_RESULT UnlockXV())
    NI(AMF_RESULT InitGralloc(void*))
    NI(void* GetGrallocDevice())
    NI(AMF_RESULT LockGralloc())
    NI(AMF_RESULT UnlockGralloc())
    NI(AMF_RESULT AllocBuffer(AMF_MEMORY_TYPE, amf_size, AMFBuffer**))
    NI(AMF_RESULT AllocSurface(AMF_MEMORY_TYPE, AMF_SURFACE_FORMAT, amf_int32, amf_int32, AMFSurface**))
    NI(AMF_RESULT AllocAudioBuffer(AMF_MEMORY_TYPE, int32_t, amf_int32, amf_int32, amf_int32, void**))
    NI(AMF_RESULT CreateBufferFromHostNative(void*, amf_size, AMFBuffer**, AMFBufferObserver*))
    NI(AMF_RESULT CreateSurfaceFromHostNative(AMF_SURFACE_FORMAT, amf_int32, amf_int32, amf_int32, amf_int32, void*,
                                             AMFSurface**, AMFSurfaceObserver*))
    NI(AMF_RESULT CreateSurfaceFromDX9Native(void*, AMFSurface**, AMFSurfaceObserver*))
    NI(AMF_RESULT CreateSurfaceFromOpenGLNative(AMF_SURFACE_FORMAT, amf_handle, AMFSurface**, AMFSurfaceObserver*))
    NI(AMF_RESULT CreateSurfaceFromGrallocNative(amf_handle, AMFSurface**, AMFSurfaceObserver*))
    NI(AMF_RESULT CreateSurfaceFromOpenCLNative(AMF_SURFACE_FORMAT, amf_int32, amf_int32, void**, AMFSurface**,
                                               AMFSurfaceObserver*))
    NI(AMF_RESULT CreateBufferFromOpenCLNative(void*, amf_size, AMFBuffer**))
    NI(AMF_RESULT GetCompute(AMF_MEMORY_TYPE, AMFCompute**))
};

// A single global object that is not reference-counted, so it never counts toward live and stays
// valid across opens.
struct FakeFactory final : AMFFactory {
    AMF_RESULT CreateContext(AMFContext** out) override {
        AMF_RESULT r = answer("create context");
        *out = r == AMF_OK ? new FakeContext : nullptr;
        return r;
    }
    AMF_RESULT CreateComponent(AMFContext*, const wchar_t* id, AMFComponent** out) override {
        AMF_RESULT r = answer("create component " + narrow(id));
        FakeComponent* c = r == AMF_OK ? new FakeComponent(narrow(id)) : nullptr;
        // Only the HEVC component id sets hevcOut, which keeps the output type name in step with
        // what encodeAmf reads.
        if (c) c->hevcOut = narrow(id) == "AMFVideoEncoderHW_HEVC";
        *out = c;
        return r;
    }
    NI(AMF_RESULT SetCacheFolder(const wchar_t*))
    NI(const wchar_t* GetCacheFolder())
    NI(AMF_RESULT GetDebug(AMFDebug**))
    NI(AMF_RESULT GetTrace(AMFTrace**))
    NI(AMF_RESULT GetPrograms(AMFPrograms**))
} factory;

// Has the AMFInit_Fn shape, so FakeLoader can return it as the entry point.
AMF_RESULT amfInit(uint64_t version, AMFFactory** out) {
    rt->version = version;
    AMF_RESULT r = answer("AMFInit");
    *out = r == AMF_OK ? &factory : nullptr;
    return r;
}

// Gives a non-null handle, the address of lib, only for amfrt64.dll while present is true, and
// records every name asked for.
struct FakeLoader final : RuntimeLoader {
    bool present = true;
    bool hasInit = true;
    Strings loads;
    int lib = 0;
    void* load(const char* name) override {
        loads.push_back(name);
        return present && std::string(name) == "amfrt64.dll" ? &lib : nullptr;
    }
    void* symbol(void*, const char* name) override {
        // Resolves only AMFInit, and only while hasInit is true.
        return hasInit && std::string(name) == "AMFInit" ? reinterpret_cast<void*>(amfInit) : nullptr;
    }
};

struct Amf : ::testing::Test {
    LogFile log;
    AmfRuntime runtime;
    FakeLoader loader;
    CpuCompositorGpu gpu;
    Encoder enc{gpu, loader};
    // Taken after gpu and enc are built, so TearDown can check that the encoder freed every CPU
    // texture it made.
    int texturesBefore = CpuTexture::alive.load();
    void SetUp() override {
        rt = &runtime;
        // Points the fakes at this test's runtime and sets the vendor to AMD for the test's
        // duration.
        g_vendor = kVendorAmd;
    }
    void TearDown() override {
        // Closes the encoder first, so the checks below see every AMF object and texture it held
        // already released.
        enc.close();
        EXPECT_EQ(runtime.live, 0);
        EXPECT_EQ(CpuTexture::alive.load(), texturesBefore);
        rt = nullptr;
        g_vendor = 0;
    }
    // Returns the calls from the first match onward, or none when first was never called.
    Strings callsFrom(const std::string& first) {
        auto it = std::find(runtime.calls.begin(), runtime.calls.end(), first);
        return Strings(it, runtime.calls.end());
    }
};

TEST_F(Amf, HevcOpenSetsEveryPropertyInOrder) {
    // The fields are width, height, format, fps, kbps and hevc, as the ready log line below shows.
    ASSERT_TRUE(enc.open({3328, 1792, kFmtRgba, 90, 30000, 1}));
    EXPECT_EQ(runtime.version, 0x0001000500030000ull);
    EXPECT_EQ(runtime.device, gpu.device());
    EXPECT_EQ(runtime.dx, AMF_DX11_0);
    const std::string c = "component AMFVideoEncoderHW_HEVC set ";
    // The whole sequence is checked, so a property added, dropped or reordered in
    // encoderProperties fails here.
    EXPECT_EQ(runtime.calls,
              (Strings{"AMFInit", "create context", "init dx11", "create component AMFVideoEncoderHW_HEVC",
                       c + "HevcUsage = 1", c + "HevcFrameSize = 3328x1792", c + "HevcFrameRate = 90/1",
                       c + "HevcRateControlMethod = 3", c + "HevcTargetBitrate = 30000000",
                       c + "HevcPeakBitrate = 30000000", c + "HevcVBVBufferSize = 666666",
                       c + "HevcQualityPreset = 10", c + "HevcGOPSize = 1000000", c + "HevcGOPSPerIDR = 0",
                       c + "HevcHeaderInsertionMode = 2", c + "HevcInsertAUD = true",
                       c + "LowLatencyInternal = true", "init 5 3328x1792"}));
    EXPECT_EQ(log.lines(), Strings{"AMD encoder ready: 3328x1792 HEVC 30000 kbps 90 fps"});
    ASSERT_NE(enc.config(), nullptr);
    EXPECT_NE(enc.input(), nullptr);
}

TEST_F(Amf, H264OpenSetsEveryPropertyInOrder) {
    ASSERT_TRUE(enc.open({1280, 720, kFmtBgra, 90, 80000, 0}));
    const std::string c = "component AMFVideoEncoderVCE_AVC set ";
    EXPECT_EQ(callsFrom("create component AMFVideoEncoderVCE_AVC"),
              (Strings{"create component AMFVideoEncoderVCE_AVC", c + "Usage = 1", c + "Profile = 100",
                       c + "FrameSize = 1280x720", c + "FrameRate = 90/1", c + "RateControlMethod = 1",
                       c + "TargetBitrate = 80000000", c + "PeakBitrate = 80000000", c + "VBVBufferSize = 1777776",
                       c + "QualityPreset = 1", c + "BPicturesPattern = 0", c + "IDRPeriod = 1000000",
                       c + "HeaderInsertionSpacing = 0", c + "InsertAUD = true", c + "LowLatencyInternal = true",
                       "init 3 1280x720"}));
    EXPECT_EQ(log.lines(), Strings{"AMD encoder ready: 1280x720 H.264 80000 kbps 90 fps"});
}

TEST_F(Amf, EncodeWrapsTheInputForcesIdrAndReadsTheOutputType) {
    // Only the calls after open are checked, and without forceKey the surface gets no properties.
    ASSERT_TRUE(enc.open({3328, 1792, kFmtRgba, 90, 80000, 1}));
    std::vector<uint8_t> out;
    // key starts true, so a P output must clear it.
    bool key = true;
    runtime.calls.clear();
    runtime.outputType = variantInt64(2);  // P
    ASSERT_TRUE(enc.encode(false, out, key));
    EXPECT_EQ(runtime.wrapped, enc.input()->native());
    EXPECT_EQ(runtime.calls, (Strings{"wrap texture", "submit"}));
    EXPECT_EQ(out, runtime.output);
    EXPECT_FALSE(key);

    runtime.calls.clear();
    runtime.outputType = variantInt64(0);  // IDR
    ASSERT_TRUE(enc.encode(true, out, key));
    EXPECT_EQ(runtime.calls, (Strings{"wrap texture", "surface set HevcForcePictureType = 2",
                                      "surface set HevcInsertHeader = true", "submit"}));
    EXPECT_TRUE(key);

    struct Case {
        const char* what;
        std::optional<AMFVariantStruct> type;
        bool key;
    };
    AMFVariantStruct empty{};
    // Empty reads as type 0 and counts as a key frame; a missing property or a bool type gives no
    // key frame.
    const Case cases[] = {{"I picture", variantInt64(1), true},
                          {"empty counts as 0", empty, true},
                          {"missing", std::nullopt, false},
                          {"not an integer", variantBool(true), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime.outputType = c.type;
        // key starts as the opposite of the expected answer, so a value left over from the last
        // case cannot pass.
        key = !c.key;
        ASSERT_TRUE(enc.encode(false, out, key));
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(Amf, H264ForcedKeyAsksForIdrAndBothParameterSets) {
    ASSERT_TRUE(enc.open({1280, 720, kFmtRgba, 90, 80000, 0}));
    runtime.calls.clear();
    runtime.outputType = variantInt64(0);
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_TRUE(enc.encode(true, out, key));
    EXPECT_EQ(runtime.calls, (Strings{"wrap texture", "surface set ForcePictureType = 2", "surface set InsertSPS = true",
                                      "surface set InsertPPS = true", "submit"}));
    EXPECT_TRUE(key);
}

TEST_F(Amf, OutputPollWaitsTwoHundredTimesAtMost) {
    ASSERT_TRUE(enc.open({256, 128, kFmtRgba, 90, 80000, 1}));
    std::vector<uint8_t> out;
    bool key;
    // Each pass runs once where output comes on poll 150 and once where it never comes and the
    // loop stops at 200, first with REPEAT and then with null-output answers.
    for (bool nullOutput : {false, true}) {
        SCOPED_TRACE(nullOutput);
        runtime.outputNullInsteadOfRepeat = nullOutput;
        runtime.readyAfter = 150;  // ready at the 150th poll
        EXPECT_TRUE(enc.encode(false, out, key));
        EXPECT_EQ(runtime.polls, 150);
        runtime.readyAfter = 1000;
        EXPECT_FALSE(enc.encode(false, out, key));
        EXPECT_EQ(runtime.polls, 200);
    }
    runtime.readyAfter = 1;
    // The runtime is reset to answer on the first poll, so each call here is decided by the
    // failure alone.
    runtime.fail = {{"submit", AMF_INPUT_FULL}};  // taken as submitted: the output is fetched
    EXPECT_TRUE(enc.encode(false, out, key));
    runtime.fail = {{"submit", AMF_FAIL}};
    EXPECT_FALSE(enc.encode(false, out, key));
    runtime.fail = {{"query", AMF_INVALID_ARG}};
    EXPECT_FALSE(enc.encode(false, out, key));
    runtime.fail = {{"wrap texture", AMF_DIRECTX_FAILED}};
    EXPECT_FALSE(enc.encode(false, out, key));
    // The first line is the ready message from open. The timeout encodes log nothing, so only
    // three failure lines follow, each with the result's number as printed by %d.
    Strings lines = log.lines();
    EXPECT_EQ(Strings(lines.begin() + 1, lines.end()),
              (Strings{"AMF SubmitInput failed 1", "AMF QueryOutput failed 4", "AMF CreateSurfaceFromDX11Native failed 18"}));
}

TEST_F(Amf, EachOpenFailureIsOneLineAndLeavesNothingOpen) {
    struct Case {
        const char* call;
        const char* line;
    };
    // A failed CreateContext and a failed InitDX11 share one message; AMF_OUT_OF_MEMORY prints as
    // 6.
    const Case cases[] = {{"create context", "AMF context/InitDX11 failed 6"},
                          {"init dx11", "AMF context/InitDX11 failed 6"},
                          {"create component AMFVideoEncoderHW_HEVC", "AMF CreateComponent failed 6"},
                          {"init 5 640x480", "AMF encoder Init failed 6"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        LogFile caseLog;
        // The same encoder is reused for every case, so each case also checks that the previous
        // failure left nothing open.
        runtime.fail = {{c.call, AMF_OUT_OF_MEMORY}};
        EXPECT_FALSE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
        EXPECT_EQ(caseLog.lines(), Strings{c.line});
        EXPECT_EQ(enc.config(), nullptr);
        EXPECT_EQ(runtime.live, 0);  // component and context terminated and released
        EXPECT_EQ(CpuTexture::alive.load(), texturesBefore);
    }
    runtime.fail.clear();
    runtime.calls.clear();
    EXPECT_TRUE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
    // The factory from the first successful AMFInit is kept across failed opens and a later open.
    EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "AMFInit"), 0);  // the factory is kept
    // A second open with another rate lets go of the first encoder before making the next.
    runtime.calls.clear();
    EXPECT_TRUE(enc.open({640, 480, kFmtRgba, 90, 50000, 1}));
    // The old component and context are terminated before the new context is made; live is 2
    // afterwards, the new context and component.
    EXPECT_EQ(Strings(runtime.calls.begin(), runtime.calls.begin() + 4),
              (Strings{"component terminate", "context terminate", "create context", "init dx11"}));
    EXPECT_EQ(runtime.live, 2);
}

TEST_F(Amf, MissingRuntimeOrEntryPoint) {
    // The first open fails at load, the second has no entry point, and the third has AMFInit
    // return AMF_FAIL.
    loader.present = false;
    EXPECT_FALSE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
    loader.present = true;
    loader.hasInit = false;
    EXPECT_FALSE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
    loader.hasInit = true;
    runtime.fail = {{"AMFInit", AMF_FAIL}};
    EXPECT_FALSE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
    runtime.fail.clear();
    EXPECT_TRUE(enc.open({640, 480, kFmtRgba, 90, 80000, 1}));
    // Each attempt loads the library again because a failed open keeps no library handle.
    EXPECT_EQ(loader.loads, Strings(4, "amfrt64.dll"));  // tried again after every failure
    Strings lines = log.lines();
    // A missing entry point and a failing AMFInit both log AMFInit failed.
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + 3),
              (Strings{"amfrt64.dll not found (AMD graphics driver missing)", "AMFInit failed", "AMFInit failed"}));
}

}  // namespace
}  // namespace zc::vrd
