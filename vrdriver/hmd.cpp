#include <atomic>
#include <cstring>

#include "vrdriver/devices.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {

HmdDevice g_hmd;
HmdDisplay g_display;

namespace {
constexpr int32_t kWindowW = 3328, kWindowH = 1792;
constexpr uint32_t kEyeW = 1664, kEyeH = 1792;
// Tangents of the half angles: about 100 degrees across and 96 up and down per eye.
constexpr float kTanLeft = -1.2f, kTanRight = 1.2f, kTanTop = -1.1f, kTanBottom = 1.1f;

std::atomic<int> g_distortionLogs{0};
std::atomic<int> g_inverseLogs{0};
}  // namespace

void resetDistortionLogs() {
    g_distortionLogs.store(0);
    g_inverseLogs.store(0);
}

vr::DriverPose_t idlePose() {
    vr::DriverPose_t p{};
    p.qWorldFromDriverRotation.w = 1;
    p.qDriverFromHeadRotation.w = 1;
    p.qRotation.w = 1;
    p.result = vr::TrackingResult_Uninitialized;
    return p;
}

void writeProperty(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, vr::PropertyTypeTag_t tag,
                   const void* value, uint32_t size) {
    vr::IVRProperties* props = vrProperties();
    if (!props) return;
    vr::PropertyWrite_t w{};
    w.prop = prop;
    w.writeType = vr::PropertyWrite_Set;
    w.pvBuffer = const_cast<void*>(value);
    w.unBufferSize = size;
    w.unTag = tag;
    props->WritePropertyBatch(c, &w, 1);
}
void writeString(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, const char* s) {
    writeProperty(c, prop, vr::k_unStringPropertyTag, s, uint32_t(std::strlen(s) + 1));
}
void writeFloat(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, float v) {
    writeProperty(c, prop, vr::k_unFloatPropertyTag, &v, sizeof v);
}
void writeBool(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, bool v) {
    writeProperty(c, prop, vr::k_unBoolPropertyTag, &v, sizeof v);
}
void writeInt32(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, int32_t v) {
    writeProperty(c, prop, vr::k_unInt32PropertyTag, &v, sizeof v);
}
void writeUint64(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, uint64_t v) {
    writeProperty(c, prop, vr::k_unUint64PropertyTag, &v, sizeof v);
}

vr::EVRInitError HmdDevice::Activate(uint32_t unObjectId) {
    vr::IVRProperties* props = vrProperties();
    vr::PropertyContainerHandle_t c = props ? props->TrackedDeviceToPropertyContainer(unObjectId) : 0;
    writeString(c, vr::Prop_TrackingSystemName_String, "zephyrcast");
    writeString(c, vr::Prop_ModelNumber_String, "Zephyrcast HMD");
    writeString(c, vr::Prop_SerialNumber_String, kHmdSerial);
    writeString(c, vr::Prop_ManufacturerName_String, "Kestrelworks");
    writeString(c, vr::Prop_RenderModelName_String, "generic_hmd");
    writeFloat(c, vr::Prop_UserIpdMeters_Float, 0.063f);
    writeFloat(c, vr::Prop_UserHeadToEyeDepthMeters_Float, 0.0f);
    writeFloat(c, vr::Prop_DisplayFrequency_Float, float(g_fps));
    writeFloat(c, vr::Prop_SecondsFromVsyncToPhotons_Float, 0.005f);
    writeBool(c, vr::Prop_DriverDirectModeSendsVsyncEvents_Bool, true);
    writeBool(c, vr::Prop_IsOnDesktop_Bool, false);
    writeBool(c, vr::Prop_DisplayDebugMode_Bool, false);
    writeBool(c, vr::Prop_DisplaySupportsAppThrottling_Bool, false);
    writeUint64(c, vr::Prop_GraphicsAdapterLuid_Uint64, g_luid);
    writeInt32(c, vr::Prop_DeviceClass_Int32, vr::TrackedDeviceClass_HMD);
    writeBool(c, vr::Prop_ContainsProximitySensor_Bool, false);
    // Tracking may already flow: the headset's poses reach SteamVR only once it is described.
    index_.store(unObjectId, std::memory_order_release);
    g_hmdId.store(unObjectId, std::memory_order_release);
    return vr::VRInitError_None;
}

void HmdDevice::Deactivate() {
    g_hmdId.store(kNoDevice, std::memory_order_release);
    index_.store(kNoDevice, std::memory_order_release);
}

void* HmdDevice::GetComponent(const char* name) {
    if (!name) return nullptr;
    if (std::strcmp(name, kDisplayComponentVersion) == 0) return static_cast<vr::IVRDisplayComponent*>(&g_display);
    if (std::strcmp(name, kDirectModeComponentVersion) == 0) return g_direct.load();
    return nullptr;
}

void HmdDevice::DebugRequest(const char*, char* response, uint32_t size) {
    if (size != 0 && response) response[0] = '\0';
}

vr::DriverPose_t* HmdDevice::GetPose(vr::DriverPose_t* result) {
    *result = idlePose();
    return result;
}

void HmdDisplay::GetWindowBounds(int32_t* x, int32_t* y, uint32_t* w, uint32_t* h) {
    *x = 0, *y = 0, *w = uint32_t(kWindowW), *h = uint32_t(kWindowH);
}

void HmdDisplay::GetRecommendedRenderTargetSize(uint32_t* w, uint32_t* h) { *w = kEyeW, *h = kEyeH; }

void HmdDisplay::GetEyeOutputViewport(vr::EVREye eye, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h) {
    *x = eye == vr::Eye_Left ? 0 : kEyeW;
    *y = 0, *w = kEyeW, *h = kEyeH;
}

void HmdDisplay::GetProjectionRaw(vr::EVREye, float* left, float* right, float* top, float* bottom) {
    dlog("GetProjectionRaw");
    *left = kTanLeft, *right = kTanRight, *top = kTanTop, *bottom = kTanBottom;
}

vr::DistortionCoordinates_t* HmdDisplay::ComputeDistortion(vr::DistortionCoordinates_t* result, vr::EVREye, float u,
                                                           float v) {
    if (g_distortionLogs.fetch_add(1) < 3) dlog("ComputeDistortion %f %f", double(u), double(v));
    *result = vr::DistortionCoordinates_t{{u, v}, {u, v}, {u, v}};
    return result;
}

bool HmdDisplay::ComputeInverseDistortion(vr::HmdVector2_t* result, vr::EVREye eye, uint32_t channel, float u,
                                          float v) {
    if (g_inverseLogs.fetch_add(1) < 3)
        dlog("ComputeInverseDistortion eye %d ch %u %f %f res=%p", int(eye), unsigned(channel), double(u), double(v),
             static_cast<void*>(result));
    if (!result) return false;
    result->v[0] = u, result->v[1] = v;
    return true;
}

}  // namespace zc::vrd
