// What the stand-in serves the driver: a driver context with SteamVR's interfaces, each call
// written to the record (one line per call, flushed, so a forced end loses nothing).
#pragma once
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vrdriver/openvr/openvr_driver.h"

namespace zc::standin {

class Record {
public:
    bool open(const std::string& path);
    void line(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

private:
    std::mutex mx_;
    FILE* f_ = nullptr;
};

class Context final : public vr::IVRDriverContext,
                      public vr::IVRServerDriverHost,
                      public vr::IVRSettings,
                      public vr::IVRProperties,
                      public vr::IVRDriverInput,
                      public vr::IVRDriverLog {
public:
    // `inputVersion`: the one driver input interface served (SteamVR before 2.12 has only
    // "IVRDriverInput_003", whose first five operations are those of "_004").
    Context(Record& r, std::string inputVersion) : rec_(r), inputVersion_(std::move(inputVersion)) {}

    struct Device {
        std::string serial;
        int cls;
        vr::ITrackedDeviceServerDriver* driver;
    };
    std::vector<Device> devices();
    // The haptic component of the device at `index`, 0 when it made none.
    vr::VRInputComponentHandle_t hapticOf(uint32_t index);
    void queueEvent(const vr::VREvent_t& e);
    int vsyncs() const { return vsyncs_.load(); }

    // vr::IVRDriverContext
    void* GetGenericInterface(const char* name, vr::EVRInitError* err) override;
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

    // vr::IVRServerDriverHost
    bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass cls, vr::ITrackedDeviceServerDriver* d) override;
    void TrackedDevicePoseUpdated(uint32_t which, const vr::DriverPose_t& pose, uint32_t size) override;
    void VsyncEvent(double offset) override;
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&, double) override;
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t* ev, uint32_t size) override;
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) override;
    void RequestRestart(const char*, const char*, const char*, const char*) override;
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override;
    void SetDisplayEyeToHead(uint32_t which, const vr::HmdMatrix34_t& l, const vr::HmdMatrix34_t& r) override;
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override;
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override;

    // vr::IVRSettings
    const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override { return "None"; }
    void SetBool(const char* s, const char* k, bool v, vr::EVRSettingsError* e) override;
    void SetInt32(const char* s, const char* k, int32_t v, vr::EVRSettingsError* e) override;
    void SetFloat(const char* s, const char* k, float v, vr::EVRSettingsError* e) override;
    void SetString(const char* s, const char* k, const char* v, vr::EVRSettingsError* e) override;
    bool GetBool(const char* s, const char* k, vr::EVRSettingsError* e) override;
    int32_t GetInt32(const char* s, const char* k, vr::EVRSettingsError* e) override;
    float GetFloat(const char* s, const char* k, vr::EVRSettingsError* e) override;
    void GetString(const char* s, const char* k, char* v, uint32_t n, vr::EVRSettingsError* e) override;
    void RemoveSection(const char* s, vr::EVRSettingsError* e) override;
    void RemoveKeyInSection(const char* s, const char* k, vr::EVRSettingsError* e) override;

    // vr::IVRProperties
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t*, uint32_t) override;
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t c, vr::PropertyWrite_t* w,
                                                 uint32_t n) override;
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return "Success"; }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t d) override;

    // vr::IVRDriverInput
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t c, const char* name,
                                             vr::VRInputComponentHandle_t* h) override;
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t h, bool v, double offset) override;
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t c, const char* name,
                                            vr::VRInputComponentHandle_t* h, vr::EVRScalarType t,
                                            vr::EVRScalarUnits u) override;
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t h, float v, double offset) override;
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t c, const char* name,
                                            vr::VRInputComponentHandle_t* h) override;

    // vr::IVRDriverLog
    void Log(const char* text) override;

private:
    vr::VRInputComponentHandle_t newComponent(vr::PropertyContainerHandle_t c, const char* kind, const char* name);
    std::string pathOf(vr::VRInputComponentHandle_t h);

    Record& rec_;
    const std::string inputVersion_;
    std::mutex mx_;
    std::vector<Device> devices_;
    std::map<vr::VRInputComponentHandle_t, std::pair<vr::PropertyContainerHandle_t, std::string>> components_;
    std::map<std::string, std::string> lastInput_;  // only changes are recorded
    std::deque<vr::VREvent_t> events_;
    vr::VRInputComponentHandle_t nextHandle_ = 0x100;
    std::atomic<int> vsyncs_{0};
    // Objects handed out for the interfaces the driver only obtains.
    void* manager_[4] = {};
    void* resources_[4] = {};
};

}  // namespace zc::standin
