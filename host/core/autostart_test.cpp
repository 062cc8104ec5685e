#include "host/core/autostart.h"

#include <gtest/gtest.h>

#include <map>

namespace zc {
namespace {

// A registry behind a stand-in reg tool that answers like the real one.
struct FakeReg {
    std::map<std::string, std::string> run;  // value name -> data
    std::vector<std::vector<std::string>> calls;
    bool broken = false;

    RunResult operator()(const std::vector<std::string>& a) {
        calls.push_back(a);
        RunResult r;
        if (broken) return r;  // the tool could not be started
        r.started = true;
        r.exitCode = 1;
        if (a.size() >= 5 && a[2] == kRunKey && a[3] == "/v") {
            const std::string& name = a[4];
            if (a[1] == "query" && run.count(name)) {
                r.exitCode = 0;
                r.out = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n    " + name +
                        "    REG_SZ    " + run[name] + "\r\n\r\n";
            } else if (a[1] == "add" && a.size() == 10) {
                run[name] = a[8];
                r.exitCode = 0;
            } else if (a[1] == "delete" && run.erase(name)) {
                r.exitCode = 0;
            }
        }
        return r;
    }
};

TEST(Autostart, ExactCommandLines) {
    const std::string exe = "C:\\Program Files\\Zephyrcast\\Zephyrcast-Host.exe";
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    EXPECT_EQ(regQueryArgs("reg.exe"), (std::vector<std::string>{"reg.exe", "query", key, "/v", "Zephyrcast"}));
    EXPECT_EQ(regAddArgs("reg.exe", exe),
              (std::vector<std::string>{"reg.exe", "add", key, "/v", "Zephyrcast", "/t", "REG_SZ", "/d",
                                        "\"C:\\Program Files\\Zephyrcast\\Zephyrcast-Host.exe\" --background", "/f"}));
    EXPECT_EQ(regDeleteArgs("reg.exe"), (std::vector<std::string>{"reg.exe", "delete", key, "/v", "Zephyrcast", "/f"}));
}

TEST(Autostart, OnOffAndSomeoneElsesValue) {
    FakeReg reg;
    auto run = [&reg](const std::vector<std::string>& a) { return reg(a); };
    EXPECT_FALSE(autostartOn(run, "reg"));

    setAutostart(true, run, "reg", "C:\\z\\host.exe");
    EXPECT_EQ(reg.run["Zephyrcast"], "\"C:\\z\\host.exe\" --background");
    EXPECT_TRUE(autostartEnabled.load());
    ASSERT_EQ(reg.calls.size(), 3u);
    EXPECT_EQ(reg.calls[2][1], "query") << "the switch shows a fresh query";

    setAutostart(false, run, "reg", "C:\\z\\host.exe");
    EXPECT_EQ(reg.run.count("Zephyrcast"), 0u);
    EXPECT_FALSE(autostartEnabled.load());

    reg.run["Zephyrcast"] = "C:\\elsewhere\\other.exe";
    EXPECT_TRUE(autostartOn(run, "reg"));
    reg.run.clear();
    reg.run["Other"] = "x";  // another program's Run value
    EXPECT_FALSE(autostartOn(run, "reg"));
}

TEST(Autostart, ToolMissingOrFailingShowsOff) {
    FakeReg reg;
    reg.run["Zephyrcast"] = "\"x\" --background";
    reg.broken = true;
    auto run = [&reg](const std::vector<std::string>& a) { return reg(a); };
    EXPECT_FALSE(autostartOn(run, "reg"));
    setAutostart(true, run, "reg", "x");
    EXPECT_FALSE(autostartEnabled.load());
    // Status 0 without the value's name in the output is not on either.
    auto silent = [](const std::vector<std::string>&) {
        RunResult r;
        r.started = true;
        r.exitCode = 0;
        r.out = "\r\n";
        return r;
    };
    EXPECT_FALSE(autostartOn(silent, "reg"));
}

}  // namespace
}  // namespace zc
