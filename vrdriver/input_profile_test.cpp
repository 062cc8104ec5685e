// The driver folder's input profile must declare every component the controllers create, or
// SteamVR's binding UI and applications never see them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "vrdriver/devices.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

TEST(InputProfile, DeclaresEveryComponentTheControllersCreate) {
    const char* top = std::getenv("ZC_TOP");
    ASSERT_NE(top, nullptr);
    std::ifstream f(std::string(top) + "/vrdriver/package/zephyrcast/resources/input/zc.json");
    ASSERT_TRUE(f.good());
    nlohmann::json profile = nlohmann::json::parse(f);
    EXPECT_EQ(profile["jsonid"], "input_profile");
    EXPECT_EQ(profile["controller_type"], "zc_touch");
    const auto& sources = profile["input_source"];

    test::FakeSteamVR vr;
    test::LogFile log;
    clearInterfaceCache();
    setDriverContext(&vr);
    g_ctrl[0].Activate(1);
    g_ctrl[1].Activate(2);
    size_t checked = 0;
    for (uint64_t container : {1001, 1002}) {
        for (const std::string& desc : vr.components[container]) {
            std::string path = desc.substr(desc.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            if (path == "/input/system/click") continue;  // SteamVR's own, never bound by applications
            SCOPED_TRACE(path);
            size_t cut = path.rfind('/');
            std::string source = path.substr(0, cut), part = path.substr(cut + 1);
            if (path == "/output/haptic") source = path, part = "";
            ASSERT_TRUE(sources.contains(source));
            const auto& s = sources[source];
            if (part == "x" || part == "y") {
                EXPECT_EQ(s["type"], "joystick");
            } else if (!part.empty()) {
                EXPECT_EQ(s.value(part, false), true);
            } else {
                EXPECT_EQ(s["type"], "haptic");
            }
            checked++;
        }
    }
    EXPECT_EQ(checked, 13u + 12u);  // left has the menu button besides
    g_ctrl[0].Deactivate();
    g_ctrl[1].Deactivate();
    clearInterfaceCache();
}

}  // namespace
}  // namespace zc::vrd
