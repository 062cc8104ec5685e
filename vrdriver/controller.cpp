#include <cmath>
#include <cstdio>

#include "vrdriver/devices.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/link.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {

Controller g_ctrl[2] = {Controller(0), Controller(1)};

namespace {
void makeBool(vr::IVRDriverInput* in, vr::PropertyContainerHandle_t c, const char* path,
              vr::VRInputComponentHandle_t& h) {
    in->CreateBooleanComponent(c, path, &h);
}
void makeScalar(vr::IVRDriverInput* in, vr::PropertyContainerHandle_t c, const char* path,
                vr::VRInputComponentHandle_t& h, vr::EVRScalarUnits units) {
    in->CreateScalarComponent(c, path, &h, vr::VRScalarType_Absolute, units);
}
void setBool(vr::IVRDriverInput* in, vr::VRInputComponentHandle_t h, bool v) {
    if (h) in->UpdateBooleanComponent(h, v, 0.0);
}
void setScalar(vr::IVRDriverInput* in, vr::VRInputComponentHandle_t h, float v) {
    if (h) in->UpdateScalarComponent(h, v, 0.0);
}
}  // namespace

void applyTilt(float q[4], int tiltDegrees) {
    if (tiltDegrees == 0) return;
    double a = -tiltDegrees * 3.14159265358979323846 / 180.0 / 2.0;
    float s = float(std::sin(a)), c = float(std::cos(a));
    float x = q[0], y = q[1], z = q[2], w = q[3];
    q[0] = c * x + s * w;
    q[1] = c * y + s * z;
    q[2] = c * z - s * y;
    q[3] = c * w - s * x;
}

vr::EVRInitError Controller::Activate(uint32_t unObjectId) {
    vr::IVRProperties* props = vrProperties();
    container_ = props ? props->TrackedDeviceToPropertyContainer(unObjectId) : 0;
    const bool left = hand_ == 0;
    vr::PropertyContainerHandle_t c = container_;
    writeString(c, vr::Prop_TrackingSystemName_String, "zephyrcast");
    writeString(c, vr::Prop_ModelNumber_String,
                left ? "Oculus Quest2 (Left Controller)" : "Oculus Quest2 (Right Controller)");
    writeString(c, vr::Prop_SerialNumber_String, left ? kLeftSerial : kRightSerial);
    writeString(c, vr::Prop_ManufacturerName_String, "Oculus");
    writeString(c, vr::Prop_ControllerType_String, "zc_touch");
    writeString(c, vr::Prop_InputProfilePath_String, "{zephyrcast}/input/zc.json");
    char model[96];
    std::snprintf(model, sizeof model, "oculus_quest2_controller_%s", left ? "left" : "right");
    writeString(c, vr::Prop_RenderModelName_String, model);
    writeInt32(c, vr::Prop_ControllerRoleHint_Int32,
               left ? vr::TrackedControllerRole_LeftHand : vr::TrackedControllerRole_RightHand);
    writeInt32(c, vr::Prop_DeviceClass_Int32, vr::TrackedDeviceClass_Controller);

    if (vr::IVRDriverInput* in = vrDriverInput()) {
        if (left) {
            makeBool(in, c, "/input/x/click", aClick_);
            makeBool(in, c, "/input/x/touch", aTouch_);
            makeBool(in, c, "/input/y/click", bClick_);
            makeBool(in, c, "/input/y/touch", bTouch_);
            makeBool(in, c, "/input/application_menu/click", menuClick_);
        } else {
            makeBool(in, c, "/input/a/click", aClick_);
            makeBool(in, c, "/input/a/touch", aTouch_);
            makeBool(in, c, "/input/b/click", bClick_);
            makeBool(in, c, "/input/b/touch", bTouch_);
        }
        makeBool(in, c, "/input/system/click", systemClick_);
        makeScalar(in, c, "/input/trigger/value", triggerValue_, vr::VRScalarUnits_NormalizedOneSided);
        makeBool(in, c, "/input/trigger/touch", triggerTouch_);
        makeScalar(in, c, "/input/grip/value", gripValue_, vr::VRScalarUnits_NormalizedOneSided);
        makeScalar(in, c, "/input/joystick/x", joyX_, vr::VRScalarUnits_NormalizedTwoSided);
        makeScalar(in, c, "/input/joystick/y", joyY_, vr::VRScalarUnits_NormalizedTwoSided);
        makeBool(in, c, "/input/joystick/click", joyClick_);
        makeBool(in, c, "/input/joystick/touch", joyTouch_);
        in->CreateHapticComponent(c, "/output/haptic", &haptic_);
    }
    // SteamVR may already be sending tracking while it activates us, and update() runs on the
    // network thread as soon as it sees an index: the device appears only once its role,
    // profile and every input handle are in place.
    index_.store(unObjectId, std::memory_order_release);
    return vr::VRInitError_None;
}

void Controller::Deactivate() { index_.store(kNoDevice, std::memory_order_release); }

vr::VRInputComponentHandle_t Controller::hapticHandle() const {
    return index_.load(std::memory_order_acquire) == kNoDevice ? 0 : haptic_;
}

void Controller::DebugRequest(const char*, char* response, uint32_t size) {
    if (size != 0 && response) response[0] = '\0';
}

vr::DriverPose_t* Controller::GetPose(vr::DriverPose_t* result) {
    *result = idlePose();
    return result;
}

void Controller::update(const TrackPacket::Hand& h, bool active) {
    const uint32_t index = index_.load(std::memory_order_acquire);
    if (index == kNoDevice) return;
    float p[7] = {h.pos[0], h.pos[1], h.pos[2], h.rot[0], h.rot[1], h.rot[2], h.rot[3]};
    applyTilt(p + 3, int(int8_t(uint8_t(h.buttons >> 24))));
    applyPose(index, p, active);

    vr::IVRDriverInput* in = vrDriverInput();
    if (!in) return;
    auto bit = [&](int b) { return (h.buttons >> b & 1) != 0; };
    setBool(in, aClick_, bit(0));
    setBool(in, aTouch_, bit(8));
    setBool(in, bClick_, bit(1));
    setBool(in, bTouch_, bit(9));
    setBool(in, menuClick_, bit(3));  // exists on the left controller only
    setBool(in, systemClick_, bit(4));
    int system = bit(4) ? 1 : 0;
    if (system != lastSystem_) {
        lastSystem_ = system;
        dlog("system button %d on hand %d", system, hand_);
    }
    setScalar(in, triggerValue_, h.trigger);
    setBool(in, triggerTouch_, h.trigger > 0.05f);
    setScalar(in, gripValue_, h.grip);
    setScalar(in, joyX_, h.joyX);
    setScalar(in, joyY_, h.joyY);
    setBool(in, joyClick_, bit(2));
    setBool(in, joyTouch_, bit(10));
}

}  // namespace zc::vrd
