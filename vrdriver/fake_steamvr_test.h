// A recording stand-in for SteamVR's side of the driver interface, for the native tests.
#pragma once
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vrdriver/openvr/openvr_driver.h"

namespace zc::vrd::test {

struct FakeSteamVR final : vr::IVRDriverContext,
                           vr::IVRServerDriverHost,
                           vr::IVRSettings,
                           vr::IVRProperties,
                           vr::IVRDriverInput,
                           vr::IVRDriverLog {
    std::mutex mx;
    std::vector<std::string> missing;  // interface names answered "not found"
    std::vector<std::string> asked;
    std::vector<std::string> added;     // "serial class"
    std::vector<vr::ITrackedDeviceServerDriver*> devices;
    std::vector<std::string> settings;  // "section key value"
    std::map<uint64_t, std::vector<std::string>> props;  // container -> "prop tag value"
    std::map<uint64_t, std::vector<std::string>> components;  // container -> "kind path"
    std::map<uint64_t, std::string> handlePath;
    std::vector<std::string> updates;  // "path value"
    std::vector<std::pair<uint32_t, vr::DriverPose_t>> poses;
    std::vector<std::pair<vr::HmdMatrix34_t, vr::HmdMatrix34_t>> eyeToHead;
    std::deque<vr::VREvent_t> events;
    int vsyncs = 0;
    uint64_t nextHandle = 100;
    int manager = 0, resources = 0;  // objects only handed out, never called
    // Called (outside the lock) on every property write and component creation, which is what
    // a device's Activate does: a test runs tracking from here as SteamVR's other threads may.
    std::function<void()> duringActivate;
    void activating() {
        if (duringActivate) duringActivate();
    }

    // vr::IVRDriverContext
    void* GetGenericInterface(const char* name, vr::EVRInitError* err) override {
        std::lock_guard<std::mutex> lk(mx);
        std::string n = name;
        asked.push_back(n);
        for (auto& m : missing)
            if (m == n) {
                if (err) *err = vr::VRInitError_Init_InterfaceNotFound;
                return nullptr;
            }
        if (err) *err = vr::VRInitError_None;
        if (n == "IVRServerDriverHost_006") return static_cast<vr::IVRServerDriverHost*>(this);
        if (n == "IVRSettings_003") return static_cast<vr::IVRSettings*>(this);
        if (n == "IVRProperties_001") return static_cast<vr::IVRProperties*>(this);
        if (n == "IVRDriverInput_004" || n == "IVRDriverInput_003") return static_cast<vr::IVRDriverInput*>(this);
        if (n == "IVRDriverLog_001") return static_cast<vr::IVRDriverLog*>(this);
        if (n == "IVRDriverManager_001") return &manager;
        if (n == "IVRResources_001") return &resources;
        if (err) *err = vr::VRInitError_Init_InterfaceNotFound;
        return nullptr;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

    // vr::IVRServerDriverHost
    bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass cls, vr::ITrackedDeviceServerDriver* d) override {
        std::lock_guard<std::mutex> lk(mx);
        added.push_back(std::string(serial) + " " + std::to_string(int(cls)));
        devices.push_back(d);
        return true;
    }
    void TrackedDevicePoseUpdated(uint32_t which, const vr::DriverPose_t& pose, uint32_t size) override {
        std::lock_guard<std::mutex> lk(mx);
        if (size == sizeof pose) poses.emplace_back(which, pose);
    }
    void VsyncEvent(double) override {
        std::lock_guard<std::mutex> lk(mx);
        vsyncs++;
    }
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t&, double) override {}
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t* ev, uint32_t size) override {
        std::lock_guard<std::mutex> lk(mx);
        if (events.empty() || size != sizeof(vr::VREvent_t)) return false;
        *ev = events.front();
        events.pop_front();
        return true;
    }
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) override {}
    void RequestRestart(const char*, const char*, const char*, const char*) override {}
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t& l, const vr::HmdMatrix34_t& r) override {
        std::lock_guard<std::mutex> lk(mx);
        eyeToHead.emplace_back(l, r);
    }
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {}
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {}

    // vr::IVRSettings
    const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override { return ""; }
    void SetBool(const char* s, const char* k, bool v, vr::EVRSettingsError*) override {
        std::lock_guard<std::mutex> lk(mx);
        settings.push_back(std::string(s) + " " + k + " " + (v ? "true" : "false"));
    }
    void SetInt32(const char*, const char*, int32_t, vr::EVRSettingsError*) override {}
    void SetFloat(const char*, const char*, float, vr::EVRSettingsError*) override {}
    void SetString(const char*, const char*, const char*, vr::EVRSettingsError*) override {}
    bool GetBool(const char*, const char*, vr::EVRSettingsError*) override { return false; }
    int32_t GetInt32(const char*, const char*, vr::EVRSettingsError*) override { return 0; }
    float GetFloat(const char*, const char*, vr::EVRSettingsError*) override { return 0; }
    void GetString(const char*, const char*, char* v, uint32_t n, vr::EVRSettingsError*) override {
        if (n) v[0] = 0;
    }
    void RemoveSection(const char*, vr::EVRSettingsError*) override {}
    void RemoveKeyInSection(const char*, const char*, vr::EVRSettingsError*) override {}

    // vr::IVRProperties
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t*, uint32_t) override {
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t c, vr::PropertyWrite_t* w,
                                                 uint32_t n) override {
        activating();
        std::lock_guard<std::mutex> lk(mx);
        for (uint32_t i = 0; i < n; i++) props[c].push_back(describe(w[i]));
        return vr::TrackedProp_Success;
    }
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return ""; }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t d) override {
        return 1000 + d;
    }

    static std::string describe(const vr::PropertyWrite_t& w) {
        char b[160];
        const void* p = w.pvBuffer;
        switch (w.unTag) {
        case vr::k_unFloatPropertyTag: std::snprintf(b, sizeof b, "%d float %g", int(w.prop), double(*static_cast<const float*>(p))); break;
        case vr::k_unInt32PropertyTag: std::snprintf(b, sizeof b, "%d int32 %d", int(w.prop), *static_cast<const int32_t*>(p)); break;
        case vr::k_unUint64PropertyTag:
            std::snprintf(b, sizeof b, "%d uint64 %llu", int(w.prop), static_cast<unsigned long long>(*static_cast<const uint64_t*>(p)));
            break;
        case vr::k_unBoolPropertyTag: std::snprintf(b, sizeof b, "%d bool %s", int(w.prop), *static_cast<const bool*>(p) ? "true" : "false"); break;
        case vr::k_unStringPropertyTag: {
            const char* s = static_cast<const char*>(p);
            bool terminated = w.unBufferSize == std::strlen(s) + 1;
            std::snprintf(b, sizeof b, "%d string %s%s", int(w.prop), s, terminated ? "" : " (size wrong)");
            break;
        }
        default: std::snprintf(b, sizeof b, "%d tag %u", int(w.prop), unsigned(w.unTag));
        }
        return b;
    }

    // vr::IVRDriverInput
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t c, const char* name,
                                             vr::VRInputComponentHandle_t* h) override {
        return make(c, std::string("bool ") + name, name, h);
    }
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t h, bool v, double) override {
        std::lock_guard<std::mutex> lk(mx);
        updates.push_back(handlePath[h] + " " + (v ? "1" : "0"));
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t c, const char* name,
                                            vr::VRInputComponentHandle_t* h, vr::EVRScalarType t,
                                            vr::EVRScalarUnits u) override {
        return make(c, std::string("scalar ") + name + " " + std::to_string(int(t)) + " " + std::to_string(int(u)), name, h);
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t h, float v, double) override {
        std::lock_guard<std::mutex> lk(mx);
        char b[32];
        std::snprintf(b, sizeof b, "%g", double(v));
        updates.push_back(handlePath[h] + " " + b);
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t c, const char* name,
                                            vr::VRInputComponentHandle_t* h) override {
        return make(c, std::string("haptic ") + name, name, h);
    }
    vr::EVRInputError make(vr::PropertyContainerHandle_t c, const std::string& desc, const char* name,
                           vr::VRInputComponentHandle_t* h) {
        activating();
        std::lock_guard<std::mutex> lk(mx);
        components[c].push_back(desc);
        *h = nextHandle++;
        handlePath[*h] = name;
        return vr::VRInputError_None;
    }

    // vr::IVRDriverLog
    void Log(const char*) override {}
};

}  // namespace zc::vrd::test

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "vrdriver/dlog.h"

namespace zc::vrd::test {

// A fresh driver log in a private LOCALAPPDATA; lines() gives the messages without the time.
struct LogFile {
    std::string dir;
    LogFile() {
        char tmpl[] = "/tmp/zc-vrdriver-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("LOCALAPPDATA", dir.c_str(), 1);
        dlogClose();
        dlogOpen(driverLogPath());
    }
    ~LogFile() {
        dlogClose();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
    std::string path() const { return dir + "/Zephyrcast/vrdriver.log"; }
    std::vector<std::string> lines() const {
        std::ifstream f(path());
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);) out.push_back(l.size() >= 13 ? l.substr(13) : "(short) " + l);
        return out;
    }
    std::vector<std::string> raw() const {
        std::ifstream f(path());
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
};

}  // namespace zc::vrd::test
