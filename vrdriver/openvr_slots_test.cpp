// The driver's objects are called by SteamVR by slot number. These tests call our objects the
// same way, through the table of virtual operations, so a reordered declaration shows here.
#include <gtest/gtest.h>

#include <cstring>

#include "vrdriver/devices.h"
#include "vrdriver/direct_mode.h"
#include "vrdriver/encoder.h"
#include "vrdriver/gpu_compositor_cpu.h"
#include "vrdriver/gpu.h"
#include "vrdriver/provider.h"

namespace zc::vrd {
namespace {

// slotOf reads the object's first word as the address of its table of virtual operations and
// returns entry `slot` as a plain function whose first argument is the object. This works only
// when the pointer given is the exact interface subobject being checked, which is why each test
// first converts to the interface pointer and then passes that same pointer both here and as the
// call's first argument.
template <typename Fn>
Fn slotOf(void* object, int slot) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

TEST(Slots, DeviceOperationsSitWhereSteamVRCallsThem) {
    vr::ITrackedDeviceServerDriver* dev = &g_hmd;
    // Asking slot 3 for the display component's version string must return the display object
    // converted to its interface, not the device itself.
    auto getComponent = slotOf<void* (*)(void*, const char*)>(dev, 3);
    EXPECT_EQ(getComponent(dev, "IVRDisplayComponent_003"), static_cast<vr::IVRDisplayComponent*>(&g_display));
    // The function type mirrors a returned struct: the caller supplies the result buffer and must
    // get the same address back, filled with an identity rotation (w = 1).
    auto getPose = slotOf<vr::DriverPose_t* (*)(void*, vr::DriverPose_t*)>(dev, vr::slot::kGetPose);
    vr::DriverPose_t pose{};
    EXPECT_EQ(getPose(dev, &pose), &pose);
    EXPECT_EQ(pose.qRotation.w, 1.0);
    // With an empty request the first response byte must become 0, and the "x" placeholder shows
    // that something was written.
    auto debug = slotOf<void (*)(void*, const char*, char*, uint32_t)>(dev, 4);
    char resp[2] = "x";
    debug(dev, "", resp, 2);
    EXPECT_EQ(resp[0], 0);
}

TEST(Slots, DisplayOperationsSitWhereSteamVRCallsThem) {
    vr::IVRDisplayComponent* d = &g_display;
    // Only the width is checked here; the per-eye render size from slot 3 is expected to be
    // exactly half of it (3328 / 2 = 1664).
    auto bounds = slotOf<void (*)(void*, int32_t*, int32_t*, uint32_t*, uint32_t*)>(d, 0);
    int32_t x = 1, y = 1;
    uint32_t w = 0, h = 0;
    bounds(d, &x, &y, &w, &h);
    EXPECT_EQ(w, 3328u);
    auto target = slotOf<void (*)(void*, uint32_t*, uint32_t*)>(d, 3);
    target(d, &w, &h);
    EXPECT_EQ(w, 1664u);
    // This also returns through a caller buffer; the blue channel's second coordinate must equal
    // the input 0.75.
    auto cd = slotOf<vr::DistortionCoordinates_t* (*)(void*, vr::DistortionCoordinates_t*, vr::EVREye, float, float)>(
        d, vr::slot::kComputeDistortion);
    vr::DistortionCoordinates_t out{};
    EXPECT_EQ(cd(d, &out, vr::Eye_Right, 0.25f, 0.75f), &out);
    EXPECT_EQ(out.rfBlue[1], 0.75f);
    // With a null output the call at slot 7 must answer false rather than write anything.
    auto inv = slotOf<bool (*)(void*, vr::HmdVector2_t*, vr::EVREye, uint32_t, float, float)>(d, 7);
    EXPECT_FALSE(inv(d, nullptr, vr::Eye_Left, 0, 0, 0));
}

TEST(Slots, DirectModeOperationsSitWhereSteamVRCallsThem) {
    // Every library load and symbol lookup fails, so the encoder can be built without any vendor
    // runtime present.
    struct NoRuntimes final : RuntimeLoader {
        void* load(const char*) override { return nullptr; }
        void* symbol(void*, const char*) override { return nullptr; }
    } loader;
    CpuCompositorGpu gpu;
    Encoder enc(gpu, loader);
    DirectMode dm(gpu, enc);
    vr::IVRDriverDirectModeComponent* d = &dm;
    using Desc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
    using Set = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
    // The 9 given here is the same value later passed to slot 2, which must remove every set made
    // for it.
    auto create = slotOf<void (*)(void*, uint32_t, const Desc*, Set*)>(d, 0);
    Desc desc{64, 64, 28, 1};
    Set set{};
    create(d, 9, &desc, &set);
    EXPECT_EQ(dm.setCount(), 1u);
    auto next = slotOf<void (*)(void*, uint64_t*, uint32_t (*)[2])>(d, 3);
    // Both indices start at 7, so the expected 1 shows that the call really wrote them.
    uint32_t idx[2] = {7, 7};
    next(d, set.rSharedTextureHandles, &idx);
    EXPECT_EQ(idx[0], 1u);
    // The reprojection flags must come back as 0.
    auto timing = slotOf<void (*)(void*, vr::DriverDirectMode_FrameTiming*)>(d, 7);
    vr::DriverDirectMode_FrameTiming t{20, 0, 0, 0, 5};
    timing(d, &t);
    EXPECT_EQ(t.m_nReprojectionFlags, 0u);
    auto present = slotOf<void (*)(void*, uint64_t)>(d, vr::slot::kPresent);
    present(d, 0);  // nothing submitted: counted, nothing else
    // Destroying everything made for 9 must leave no set, taking the count back from 1 to 0.
    auto destroyAll = slotOf<void (*)(void*, uint32_t)>(d, 2);
    destroyAll(d, 9);
    EXPECT_EQ(dm.setCount(), 0u);
}

// Every adapter query fails, so the provider can be built on a machine without a graphics card.
struct NoAdapters final : GraphicsAdapters {
    bool open() override { return false; }
    std::vector<AdapterDesc> adapters() override { return {}; }
    long createDevice(size_t) override { return -1; }
    void close() override {}
};

TEST(Slots, ProviderOperationsSitWhereSteamVRCallsThem) {
    NoAdapters gpu;
    Provider p(gpu, systemVsyncClock(), 1);
    vr::IServerTrackedDeviceProvider* i = &p;
    // Slot 2 returns the provider's list of interface versions; its first entry is checked.
    auto versions = slotOf<const char* const* (*)(void*)>(i, 2);
    EXPECT_STREQ(versions(i)[0], "IVRSettings_003");
    // The bool call at slot 4 must answer false.
    auto block = slotOf<bool (*)(void*)>(i, 4);
    EXPECT_FALSE(block(i));
}

}  // namespace
}  // namespace zc::vrd
