// The tracked devices the driver presents: one headset with its display component, and two
// controllers. They are plain objects made at load; SteamVR brings them to life through Activate.
#pragma once
#include <atomic>
#include <cstdint>

#include "vrdriver/openvr/openvr_driver.h"
#include "vrdriver/track_packet.h"

namespace zc::vrd {

inline constexpr const char* kHmdSerial = "ZC-HMD-001";
inline constexpr const char* kLeftSerial = "ZC-CTRL-L";
inline constexpr const char* kRightSerial = "ZC-CTRL-R";
inline constexpr const char* kDisplayComponentVersion = "IVRDisplayComponent_003";
inline constexpr const char* kDirectModeComponentVersion = "IVRDriverDirectModeComponent_009";

// The pose handed out on request: not valid, identity rotations. Real poses are pushed.
vr::DriverPose_t idlePose();

class HmdDevice : public vr::ITrackedDeviceServerDriver {
public:
    vr::EVRInitError Activate(uint32_t unObjectId) override;
    void Deactivate() override;
    void EnterStandby() override {}
    void* GetComponent(const char* name) override;
    void DebugRequest(const char* request, char* response, uint32_t size) override;
    vr::DriverPose_t* GetPose(vr::DriverPose_t* result) override;

private:
    std::atomic<uint32_t> index_{0xFFFFFFFF};
};

class HmdDisplay : public vr::IVRDisplayComponent {
public:
    void GetWindowBounds(int32_t* x, int32_t* y, uint32_t* w, uint32_t* h) override;
    bool IsDisplayOnDesktop() override { return false; }
    bool IsDisplayRealDisplay() override { return false; }
    void GetRecommendedRenderTargetSize(uint32_t* w, uint32_t* h) override;
    void GetEyeOutputViewport(vr::EVREye eye, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h) override;
    void GetProjectionRaw(vr::EVREye eye, float* left, float* right, float* top, float* bottom) override;
    vr::DistortionCoordinates_t* ComputeDistortion(vr::DistortionCoordinates_t* result, vr::EVREye eye, float u,
                                                   float v) override;
    bool ComputeInverseDistortion(vr::HmdVector2_t* result, vr::EVREye eye, uint32_t channel, float u, float v) override;
};

class Controller : public vr::ITrackedDeviceServerDriver {
public:
    explicit constexpr Controller(int hand) : hand_(hand) {}

    vr::EVRInitError Activate(uint32_t unObjectId) override;
    void Deactivate() override;
    void EnterStandby() override {}
    void* GetComponent(const char*) override { return nullptr; }
    void DebugRequest(const char* request, char* response, uint32_t size) override;
    vr::DriverPose_t* GetPose(vr::DriverPose_t* result) override;

    // One hand record from the viewer (network thread). `active`: the hand's pose is tracked.
    // Ignored until Activate has returned (or after Deactivate).
    void update(const TrackPacket::Hand& h, bool active);
    // The haptic output component while the controller is active, 0 otherwise.
    vr::VRInputComponentHandle_t hapticHandle() const;
    int hand() const { return hand_; }

private:
    const int hand_;  // 0 left, 1 right
    // SteamVR's index, stored last by Activate (release) and read first by update (acquire):
    // whoever sees it also sees the container and every handle below, which Activate writes
    // once, before.
    std::atomic<uint32_t> index_{0xFFFFFFFF};
    vr::VRInputComponentHandle_t aClick_ = 0, aTouch_ = 0, bClick_ = 0, bTouch_ = 0;
    vr::VRInputComponentHandle_t systemClick_ = 0, menuClick_ = 0;
    vr::VRInputComponentHandle_t triggerValue_ = 0, triggerTouch_ = 0, gripValue_ = 0;
    vr::VRInputComponentHandle_t joyX_ = 0, joyY_ = 0, joyClick_ = 0, joyTouch_ = 0;
    vr::VRInputComponentHandle_t haptic_ = 0;
    vr::PropertyContainerHandle_t container_ = 0;
    int lastSystem_ = 0;  // network thread only, for the log
};

// Starts the count of logged distortion calls afresh (tests: the count is per process).
void resetDistortionLogs();

// Turns orientation q (x, y, z, w) by -tiltDegrees about the controller's own x axis.
void applyTilt(float q[4], int tiltDegrees);

extern HmdDevice g_hmd;
extern HmdDisplay g_display;
extern Controller g_ctrl[2];

// Writes one property with one WritePropertyBatch call; the result is of no interest.
void writeProperty(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, vr::PropertyTypeTag_t tag,
                   const void* value, uint32_t size);
void writeString(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, const char* s);
void writeFloat(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, float v);
void writeBool(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, bool v);
void writeInt32(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, int32_t v);
void writeUint64(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, uint64_t v);

}  // namespace zc::vrd
