#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "vrdriver/devices.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/link.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

using test::FakeSteamVR;
using test::LogFile;
using Strings = std::vector<std::string>;

struct Devices : ::testing::Test {
    FakeSteamVR vr;
    LogFile log;
    void SetUp() override {
        clearInterfaceCache();
        setDriverContext(&vr);
    }
    void TearDown() override {
        g_hmd.Deactivate();
        g_ctrl[0].Deactivate();
        g_ctrl[1].Deactivate();
        clearInterfaceCache();
    }
};

TEST_F(Devices, HeadsetWritesItsPropertiesInOrder) {
    g_luid = 0x0000000100002345ull;
    ASSERT_EQ(g_hmd.Activate(3), vr::VRInitError_None);
    EXPECT_EQ(g_hmdId.load(), 3u);
    Strings want = {"1000 string zephyrcast", "1001 string Zephyrcast HMD", "1002 string ZC-HMD-001",
                    "1005 string Kestrelworks", "1003 string generic_hmd", "2003 float 0.063", "2026 float 0",
                    "2002 float 90", "2001 float 0.005", "2043 bool true", "2007 bool false", "2044 bool false",
                    "2106 bool false", "2045 uint64 4294976325", "1029 int32 1", "1025 bool false"};
    EXPECT_EQ(vr.props[1003], want);
    g_hmd.Deactivate();
    EXPECT_EQ(g_hmdId.load(), kNoDevice);
}

TEST_F(Devices, HeadsetComponentsPoseAndDebugRequest) {
    EXPECT_EQ(g_hmd.GetComponent("IVRDisplayComponent_003"), static_cast<vr::IVRDisplayComponent*>(&g_display));
    int direct = 0;
    g_direct = &direct;
    EXPECT_EQ(g_hmd.GetComponent("IVRDriverDirectModeComponent_009"), &direct);
    g_direct = nullptr;
    EXPECT_EQ(g_hmd.GetComponent("IVRCameraComponent_003"), nullptr);
    EXPECT_EQ(g_ctrl[0].GetComponent("IVRDisplayComponent_003"), nullptr);

    for (vr::ITrackedDeviceServerDriver* d : {static_cast<vr::ITrackedDeviceServerDriver*>(&g_hmd),
                                              static_cast<vr::ITrackedDeviceServerDriver*>(&g_ctrl[1])}) {
        vr::DriverPose_t pose;
        std::memset(&pose, 0xAB, sizeof pose);
        EXPECT_EQ(d->GetPose(&pose), &pose);
        vr::DriverPose_t want{};
        want.qWorldFromDriverRotation.w = want.qDriverFromHeadRotation.w = want.qRotation.w = 1;
        want.result = vr::TrackingResult_Uninitialized;
        EXPECT_EQ(std::memcmp(&pose, &want, sizeof pose), 0);
        char resp[4] = "abc";
        d->DebugRequest("anything", resp, sizeof resp);
        EXPECT_STREQ(resp, "");
    }
}

TEST_F(Devices, DisplayGeometryAndTheFirstThreeDistortionCallsLogged) {
    resetDistortionLogs();
    int32_t x, y;
    uint32_t w, h;
    g_display.GetWindowBounds(&x, &y, &w, &h);
    EXPECT_EQ(std::vector<long>({x, y, long(w), long(h)}), std::vector<long>({0, 0, 3328, 1792}));
    g_display.GetRecommendedRenderTargetSize(&w, &h);
    EXPECT_EQ(w, 1664u);
    EXPECT_EQ(h, 1792u);
    uint32_t vx, vy;
    g_display.GetEyeOutputViewport(vr::Eye_Right, &vx, &vy, &w, &h);
    EXPECT_EQ(std::vector<uint32_t>({vx, vy, w, h}), std::vector<uint32_t>({1664, 0, 1664, 1792}));
    g_display.GetEyeOutputViewport(vr::Eye_Left, &vx, &vy, &w, &h);
    EXPECT_EQ(std::vector<uint32_t>({vx, vy, w, h}), std::vector<uint32_t>({0, 0, 1664, 1792}));
    float l, r, t, b;
    g_display.GetProjectionRaw(vr::Eye_Left, &l, &r, &t, &b);
    EXPECT_EQ(std::vector<float>({l, r, t, b}), std::vector<float>({-1.2f, 1.2f, -1.1f, 1.1f}));
    EXPECT_FALSE(g_display.IsDisplayOnDesktop());
    EXPECT_FALSE(g_display.IsDisplayRealDisplay());

    for (int i = 0; i < 4; i++) {
        vr::DistortionCoordinates_t d{};
        EXPECT_EQ(g_display.ComputeDistortion(&d, vr::Eye_Left, 0.25f, 0.75f), &d);
        for (const float* c : {d.rfRed, d.rfGreen, d.rfBlue}) {
            EXPECT_EQ(c[0], 0.25f);
            EXPECT_EQ(c[1], 0.75f);
        }
    }
    EXPECT_FALSE(g_display.ComputeInverseDistortion(nullptr, vr::Eye_Right, 1, 0.5f, 0.5f));
    vr::HmdVector2_t v{};
    for (int i = 0; i < 3; i++) EXPECT_TRUE(g_display.ComputeInverseDistortion(&v, vr::Eye_Left, 2, 0.125f, 0.5f));
    EXPECT_EQ(v.v[0], 0.125f);
    EXPECT_EQ(v.v[1], 0.5f);

    Strings lines = log.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "GetProjectionRaw");
    for (int i = 1; i < 4; i++) EXPECT_EQ(lines[size_t(i)], "ComputeDistortion 0.250000 0.750000");
    EXPECT_EQ(lines[4], "ComputeInverseDistortion eye 1 ch 1 0.500000 0.500000 res=(nil)");
    EXPECT_EQ(lines[5].rfind("ComputeInverseDistortion eye 0 ch 2 0.125000 0.500000 res=0x", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("ComputeInverseDistortion eye 0 ch 2", 0), 0u);
}

TEST_F(Devices, ControllersWritePropertiesAndMakeComponentsInOrder) {
    ASSERT_EQ(g_ctrl[0].Activate(1), vr::VRInitError_None);
    ASSERT_EQ(g_ctrl[1].Activate(2), vr::VRInitError_None);
    auto props = [](const char* model, const char* serial, const char* side, int role) {
        return Strings{"1000 string zephyrcast",
                       std::string("1001 string ") + model,
                       std::string("1002 string ") + serial,
                       "1005 string Oculus",
                       "7000 string zc_touch",
                       "1037 string {zephyrcast}/input/zc.json",
                       std::string("1003 string oculus_quest2_controller_") + side,
                       "3007 int32 " + std::to_string(role),
                       "1029 int32 2"};
    };
    EXPECT_EQ(vr.props[1001], props("Oculus Quest2 (Left Controller)", "ZC-CTRL-L", "left", 1));
    EXPECT_EQ(vr.props[1002], props("Oculus Quest2 (Right Controller)", "ZC-CTRL-R", "right", 2));
    Strings common = {"bool /input/system/click",     "scalar /input/trigger/value 0 0", "bool /input/trigger/touch",
                      "scalar /input/grip/value 0 0", "scalar /input/joystick/x 0 1",    "scalar /input/joystick/y 0 1",
                      "bool /input/joystick/click",   "bool /input/joystick/touch",      "haptic /output/haptic"};
    Strings left = {"bool /input/x/click", "bool /input/x/touch", "bool /input/y/click", "bool /input/y/touch",
                    "bool /input/application_menu/click"};
    Strings right = {"bool /input/a/click", "bool /input/a/touch", "bool /input/b/click", "bool /input/b/touch"};
    left.insert(left.end(), common.begin(), common.end());
    right.insert(right.end(), common.begin(), common.end());
    EXPECT_EQ(vr.components[1001], left);
    EXPECT_EQ(vr.components[1002], right);
    EXPECT_NE(g_ctrl[0].hapticHandle(), 0u);
    EXPECT_NE(g_ctrl[0].hapticHandle(), g_ctrl[1].hapticHandle());
}

TEST(Tilt, TurnsAboutTheControllersXAxisByMinusTheTilt) {
    struct Case {
        uint8_t byte;
        double turnDegrees;  // about x, applied on the right
    };
    for (Case c : {Case{0xF6, 10.0}, Case{0x00, 0.0}, Case{0x1E, -30.0}, Case{0x80, 128.0}}) {
        SCOPED_TRACE(int(c.byte));
        // From identity, the result is the pure x rotation.
        float q[4] = {0, 0, 0, 1};
        applyTilt(q, int(int8_t(c.byte)));
        double h = c.turnDegrees * M_PI / 180 / 2;
        EXPECT_NEAR(q[0], std::sin(h), 1e-6);
        EXPECT_NEAR(q[1], 0, 1e-6);
        EXPECT_NEAR(q[2], 0, 1e-6);
        EXPECT_NEAR(q[3], std::cos(h), 1e-6);
        // From a turn about y, the x turn comes after it (in the controller's own frame).
        double y = 0.3;
        float r[4] = {0, float(std::sin(y)), 0, float(std::cos(y))};
        applyTilt(r, int(int8_t(c.byte)));
        double sx = std::sin(h), cx = std::cos(h), sy = std::sin(y), cy = std::cos(y);
        // (0, sy, 0, cy) * (sx, 0, 0, cx)
        EXPECT_NEAR(r[0], cy * sx, 1e-6);
        EXPECT_NEAR(r[1], sy * cx, 1e-6);
        EXPECT_NEAR(r[2], -sy * sx, 1e-6);
        EXPECT_NEAR(r[3], cy * cx, 1e-6);
    }
}

TEST_F(Devices, ControllerUpdatePushesTiltedPoseAndInputs) {
    g_ctrl[1].Activate(2);
    TrackPacket::Hand h;
    h.pos[0] = 0.1f, h.pos[1] = 1.2f, h.pos[2] = -0.3f;
    h.buttons = 0xF6000000u | 1u << 0 | 1u << 8 | 1u << 3 | 1u << 2 | 1u << 10;
    h.trigger = 0.051f, h.grip = 0.5f, h.joyX = -1.0f, h.joyY = 0.25f;
    g_ctrl[1].update(h, false);
    ASSERT_EQ(vr.poses.size(), 1u);
    const vr::DriverPose_t& p = vr.poses[0].second;
    EXPECT_EQ(vr.poses[0].first, 2u);
    EXPECT_NEAR(p.qRotation.x, std::sin(5 * M_PI / 180), 1e-6);
    EXPECT_NEAR(p.qRotation.w, std::cos(5 * M_PI / 180), 1e-6);
    EXPECT_EQ(p.vecPosition[2], double(-0.3f));
    EXPECT_FALSE(p.poseIsValid);
    EXPECT_FALSE(p.deviceIsConnected);
    EXPECT_EQ(p.result, vr::TrackingResult_Uninitialized);
    // Inputs flow even while the pose is lost; bit 3 has no component on the right hand.
    Strings want = {"/input/a/click 1",       "/input/a/touch 1",      "/input/b/click 0",
                    "/input/b/touch 0",       "/input/system/click 0", "/input/trigger/value 0.051",
                    "/input/trigger/touch 1", "/input/grip/value 0.5", "/input/joystick/x -1",
                    "/input/joystick/y 0.25", "/input/joystick/click 1", "/input/joystick/touch 1"};
    EXPECT_EQ(vr.updates, want);
    vr.updates.clear();
    h.buttons = 0;
    h.trigger = 0.05f;
    g_ctrl[1].update(h, true);
    EXPECT_TRUE(vr.poses.back().second.poseIsValid);
    EXPECT_EQ(vr.poses.back().second.qRotation.w, 1.0);
    EXPECT_EQ(vr.updates[6], "/input/trigger/touch 0");
}

TEST_F(Devices, SystemButtonLogsEachChangeOncePerHand) {
    g_ctrl[0].Activate(1);
    g_ctrl[1].Activate(2);
    TrackPacket::Hand pressed, released;
    pressed.buttons = 1u << 4;
    // Right: press, hold, hold, release. Left: press and hold.
    for (auto* h : {&pressed, &pressed, &pressed, &released}) g_ctrl[1].update(*h, true);
    for (auto* h : {&pressed, &pressed}) g_ctrl[0].update(*h, true);
    Strings want = {"input interface IVRDriverInput_004", "system button 1 on hand 1", "system button 0 on hand 1",
                    "system button 1 on hand 0"};
    EXPECT_EQ(log.lines(), want);
    // Left has a menu component, updated from bit 3.
    vr.updates.clear();
    TrackPacket::Hand menu;
    menu.buttons = 1u << 3 | 1u << 4;
    g_ctrl[0].update(menu, true);
    EXPECT_EQ(vr.updates[4], "/input/application_menu/click 1");
    g_ctrl[0].update(released, true);
}

TEST_F(Devices, ControllerThatIsNotActiveIgnoresRecords) {
    TrackPacket::Hand h;
    h.buttons = 1u << 4;
    g_ctrl[0].update(h, true);
    g_ctrl[1].Activate(2);
    g_ctrl[1].Deactivate();
    g_ctrl[1].update(h, true);
    EXPECT_TRUE(vr.poses.empty());
    EXPECT_TRUE(vr.updates.empty());
    EXPECT_EQ(log.lines(), Strings{"input interface IVRDriverInput_004"});
}

// A tracking record with the head and both hands tracked, each hand's buttons all pressed.
std::vector<uint8_t> trackingRecord() {
    TrackPacket t;
    t.flags = 3;
    for (auto& h : t.hands) h.buttons = 0x71Fu, h.trigger = 0.5f;
    std::vector<uint8_t> p(kTrackPacketSize);
    encodeTrackPacket(t, p.data());
    return p;
}

TEST_F(Devices, TrackingDuringActivateReachesSteamVROnlyOnceTheDeviceIsComplete) {
    // SteamVR sends tracking on its own schedule; here a record arrives at every call Activate
    // makes, the last one included.
    const std::vector<uint8_t> rec = trackingRecord();
    struct Case {
        const char* what;
        vr::ITrackedDeviceServerDriver* device;
        uint32_t index;
        size_t inputs;  // updates one record gives once active
    } cases[] = {
        {"headset", &g_hmd, 0, 0},
        {"left controller", &g_ctrl[0], 1, 13},
        {"right controller", &g_ctrl[1], 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        vr.duringActivate = [&] {
            calls++;
            handleHostFrame('Q', rec.data(), uint32_t(rec.size()));
        };
        ASSERT_EQ(c.device->Activate(c.index), vr::VRInitError_None);
        vr.duringActivate = nullptr;
        EXPECT_GE(calls, 10);
        EXPECT_TRUE(vr.poses.empty());
        EXPECT_TRUE(vr.updates.empty());
        EXPECT_TRUE(vr.eyeToHead.empty());

        handleHostFrame('Q', rec.data(), uint32_t(rec.size()));
        ASSERT_EQ(vr.poses.size(), 1u);
        EXPECT_EQ(vr.poses[0].first, c.index);
        EXPECT_TRUE(vr.poses[0].second.poseIsValid);
        EXPECT_EQ(vr.updates.size(), c.inputs);
        c.device->Deactivate();
        vr.poses.clear();
        vr.updates.clear();
        vr.eyeToHead.clear();
        resetEyeDistance();
    }
}

TEST_F(Devices, TrackingThreadRacingActivationIsClean) {
    // The network thread applies records without pause while SteamVR activates the three
    // devices; under the thread sanitizer a handle read before it was published is reported.
    const std::vector<uint8_t> rec = trackingRecord();
    vr.duringActivate = [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        std::atomic<bool> stop{false};
        std::atomic<long> applied{0};
        std::thread net([&] {
            while (!stop.load()) {
                handleHostFrame('Q', rec.data(), uint32_t(rec.size()));
                applied.fetch_add(1);
            }
        });
        while (applied.load() == 0) std::this_thread::yield();
        g_hmd.Activate(0);
        g_ctrl[0].Activate(1);
        g_ctrl[1].Activate(2);
        const long after = applied.load();
        while (applied.load() < after + 2) std::this_thread::yield();
        stop.store(true);
        net.join();
        std::set<uint32_t> posed;
        {
            std::lock_guard<std::mutex> lk(vr.mx);
            for (const auto& [index, pose] : vr.poses) posed.insert(index);
            for (const std::string& u : vr.updates) EXPECT_EQ(u.rfind("/input/", 0), 0u) << u;
            vr.poses.clear();
            vr.updates.clear();
        }
        EXPECT_EQ(posed, (std::set<uint32_t>{0, 1, 2}));
        g_hmd.Deactivate();
        g_ctrl[0].Deactivate();
        g_ctrl[1].Deactivate();
        resetEyeDistance();
    }
    vr.duringActivate = nullptr;
}

TEST_F(Devices, OlderSteamVRGivesInput003AndTheControllersWorkTheSame) {
    struct Case {
        Strings missing;
        const char* logged;
        Strings asked;
        bool inputs;
    } cases[] = {
        {{}, "input interface IVRDriverInput_004", {"IVRDriverInput_004"}, true},
        {{"IVRDriverInput_004"}, "input interface IVRDriverInput_003", {"IVRDriverInput_004", "IVRDriverInput_003"},
         true},
        {{"IVRDriverInput_004", "IVRDriverInput_003"},
         "input interface none",
         {"IVRDriverInput_004", "IVRDriverInput_003"},
         false},
    };
    const std::vector<uint8_t> rec = trackingRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakeSteamVR older;
        older.missing = c.missing;
        LogFile clean;
        clearInterfaceCache();
        setDriverContext(&older);
        ASSERT_EQ(g_ctrl[0].Activate(1), vr::VRInitError_None);
        ASSERT_EQ(g_ctrl[1].Activate(2), vr::VRInitError_None);
        handleHostFrame('Q', rec.data(), uint32_t(rec.size()));
        Strings asked;
        for (const std::string& a : older.asked)
            if (a.rfind("IVRDriverInput_", 0) == 0) asked.push_back(a);
        EXPECT_EQ(asked, c.asked);  // once, however many devices and records use it
        EXPECT_EQ(clean.lines(), Strings{c.logged});
        EXPECT_EQ(older.components[1001].size(), c.inputs ? 14u : 0u);
        EXPECT_EQ(older.components[1002].size(), c.inputs ? 13u : 0u);
        EXPECT_EQ(older.updates.size(), c.inputs ? 13u + 12u : 0u);
        EXPECT_EQ(older.poses.size(), 2u);  // poses flow either way
        if (c.inputs) {
            EXPECT_NE(g_ctrl[0].hapticHandle(), 0u);
            EXPECT_NE(g_ctrl[1].hapticHandle(), 0u);
        }
        g_ctrl[0].Deactivate();
        g_ctrl[1].Deactivate();
        EXPECT_EQ(g_ctrl[0].hapticHandle(), 0u);
        clearInterfaceCache();
    }
    setDriverContext(&vr);
}

}  // namespace
}  // namespace zc::vrd
