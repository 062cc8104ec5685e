// The object SteamVR gets from HmdDriverFactory: start-up, the frame poll, shut-down.
#pragma once
#include <cstdint>
#include <thread>

#include "vrdriver/gpu.h"
#include "vrdriver/openvr/openvr_driver.h"
#include "vrdriver/vsync.h"

namespace zc::vrd {

inline constexpr const char* kProviderVersion = "IServerTrackedDeviceProvider_004";

class Provider : public vr::IServerTrackedDeviceProvider {
public:
    // Nothing happens here: the object is made when the library loads, and SteamVR's helper
    // processes load drivers only to look at them.
    // `direct` is the headset's direct-mode component, handed out once Direct3D is up.
    Provider(GraphicsAdapters& gpu, VsyncClock& clock, uint16_t port,
             vr::IVRDriverDirectModeComponent* direct = nullptr)
        : gpu_(gpu), clock_(clock), port_(port), direct_(direct) {}

    vr::EVRInitError Init(vr::IVRDriverContext* ctx) override;
    // Returns only when every thread of the driver has ended: SteamVR unloads the library next.
    void Cleanup() override;
    const char* const* GetInterfaceVersions() override;
    void RunFrame() override;
    bool ShouldBlockStandbyMode() override { return false; }
    void EnterStandby() override {}
    void LeaveStandby() override {}

private:
    GraphicsAdapters& gpu_;
    VsyncClock& clock_;
    uint16_t port_;
    vr::IVRDriverDirectModeComponent* direct_;
    std::thread vsync_, net_, send_;
};

// The provider of the library (made with the system's graphics adapters and clock).
Provider& driverProvider();

}  // namespace zc::vrd
