#include "vrdriver/provider.h"

#include <cstring>

#include "vrdriver/devices.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/link.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {

namespace {
const char* const kInterfaceVersions[] = {
    "IVRSettings_003",          "ITrackedDeviceServerDriver_005",   "IVRDisplayComponent_003",
    "IVRDriverDirectModeComponent_009", "IVRCameraComponent_003",   "IServerTrackedDeviceProvider_004",
    "IVRWatchdogProvider_001",  "IVRVirtualDisplay_002",            "IVRDriverManager_001",
    "IVRResources_001",         "IVRCompositorPluginProvider_001",  "IVRIPCResourceManagerClient_003",
    nullptr};

void putHaptic(int hand, float amplitude, float duration) {
    uint8_t p[9];
    p[0] = uint8_t(hand);
    uint32_t a, d;
    std::memcpy(&a, &amplitude, 4);
    std::memcpy(&d, &duration, 4);
    for (int i = 0; i < 4; i++) {
        p[1 + i] = uint8_t(a >> (24 - 8 * i));
        p[5 + i] = uint8_t(d >> (24 - 8 * i));
    }
    queueSend(linkFrame('h', p, sizeof p));
}
}  // namespace

vr::EVRInitError Provider::Init(vr::IVRDriverContext* ctx) {
    clearInterfaceCache();
    setDriverContext(ctx);
    bool found = vrServerHost() != nullptr;
    found = vrSettings() != nullptr && found;
    vrProperties();  // not required here
    found = vrDriverLog() != nullptr && found;
    found = vrDriverManager() != nullptr && found;
    found = vrResources() != nullptr && found;
    if (!found) {
        clearInterfaceCache();
        return vr::VRInitError_Init_InterfaceNotFound;
    }

    dlogOpen(driverLogPath());
    dlog("==== Zephyrcast SteamVR driver start ====");

    if (initD3D(gpu_) != 0) return vr::VRInitError_Driver_Failed;
    if (direct_) g_direct.store(direct_);

    vr::IVRSettings* settings = vrSettings();
    settings->SetBool("steamvr", "activateMultipleDrivers", true, nullptr);
    settings->SetBool("steamvr", "enableHomeApp", false, nullptr);

    // The struct-returning operations are declared with the result address after the object,
    // which is the Microsoft order already: no table needs patching.

    vr::IVRServerDriverHost* host = vrServerHost();
    host->TrackedDeviceAdded(kHmdSerial, vr::TrackedDeviceClass_HMD, &g_hmd);
    host->TrackedDeviceAdded(kLeftSerial, vr::TrackedDeviceClass_Controller, &g_ctrl[0]);
    host->TrackedDeviceAdded(kRightSerial, vr::TrackedDeviceClass_Controller, &g_ctrl[1]);

    resetEyeDistance();
    g_run.store(true);
    net_ = std::thread(netThread, port_);
    send_ = std::thread(sendThread);
    vsync_ = std::thread([this] {
        vsyncLoop(clock_, g_fps, g_run, [] {
            if (vr::IVRServerDriverHost* h = vrServerHost()) h->VsyncEvent(0.0);
        });
    });
    return vr::VRInitError_None;
}

void Provider::Cleanup() {
    stopLinkThreads();
    for (std::thread* t : {&vsync_, &net_, &send_})
        if (t->joinable()) t->join();
    dlog("driver cleanup");
    clearInterfaceCache();
}

const char* const* Provider::GetInterfaceVersions() { return kInterfaceVersions; }

void Provider::RunFrame() {
    vr::IVRServerDriverHost* host = vrServerHost();
    if (!host) return;
    vr::VREvent_t ev;
    while (host->PollNextEvent(&ev, uint32_t(sizeof ev))) {
        if (ev.eventType != vr::VREvent_Input_HapticVibration) continue;
        const vr::VREvent_HapticVibration_t& hv = ev.data.hapticVibration;
        for (int hand = 0; hand < 2; hand++) {
            vr::VRInputComponentHandle_t mine = g_ctrl[hand].hapticHandle();
            if (mine != vr::k_ulInvalidInputComponentHandle && hv.componentHandle == mine)
                putHaptic(hand, hv.fAmplitude, hv.fDurationSeconds);
        }
    }
}

}  // namespace zc::vrd
