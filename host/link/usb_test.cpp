/*
 * Tests how the USB link drives adb. usbScan reads device listings and adds reverse mappings;
 * runAdb reports output, exit status and its time limit; adbPath searches PATH; usbLoop handles
 * wake-ups. Each test builds a Scenario folder holding a link to the scripted adb in the source
 * tree plus the answer files it reads. It then compares results with the adb runs recorded in that
 * folder's calls.log.
 */
#include "host/link/usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/test_thread.h"

namespace fs = std::filesystem;

namespace zc {
namespace {

// A folder holding the scripted adb stand-in and the answers it gives.
struct Scenario {
    fs::path dir;
    // The folder name joins the process id with a counter shared by every Scenario, so two
    // scenarios in one run, or two test processes at once, get different folders; anything left
    // under that name is removed first.
    explicit Scenario(const std::map<std::string, std::string>& files) {
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() /
              ("zc-adb-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const char* top = std::getenv("ZC_TOP");  // set by ctest
        if (!top) throw std::runtime_error("ZC_TOP is not set");
        // ZC_TOP must name the top of the source tree, or the constructor throws; the link is
        // named adb so a PATH entry naming this folder finds it.
        fs::create_symlink(fs::path(top) / "tools/adb-standin/adb", dir / "adb");
        // Files are written in binary mode, so carriage returns in a listing reach adb unchanged.
        for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
    }
    ~Scenario() { fs::remove_all(dir); }
    std::string adb() const { return (dir / "adb").string(); }
    // One line per adb run in this scenario, in order, in the form the expected call lists below
    // use; if adb never wrote the log, the list is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir / "calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

const char* kHeader = "List of devices attached\n";
TEST(UsbScan, StatesFromScriptedListings) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        UsbState want;
        std::vector<std::string> calls;
    };
    const std::string list1 = "-s R1 reverse --list", add1 = "-s R1 reverse tcp:7420 tcp:7420";
    const std::string list2 = "-s R2 reverse --list", add2 = "-s R2 reverse tcp:7420 tcp:7420";
    // A device in the "device" state is used, and the first such line wins. Unauthorised lines are
    // skipped, but give "unauth" when nothing is ready. A listing of mappings that already holds
    // the pair, in any position, skips the add. A failing add gives "error" with the serial kept.
    // A failing devices status is ignored when a ready device is listed.
    std::vector<Case> cases = {
        {"two ready devices: the first is used, mapping added",
         {{"devices.out", std::string(kHeader) + "R1\tdevice\nR2\tdevice\n\n"}},
         {"ready", "R1"}, {"devices", list1, add1}},
        {"unauthorised then ready",
         {{"devices.out", std::string(kHeader) + "U1\tunauthorized\nR2\tdevice\n"}},
         {"ready", "R2"}, {"devices", list2, add2}},
        {"mapping already listed: no add",
         {{"devices.out", std::string(kHeader) + "R1\tdevice\n"}, {"list.out", "UsbFfs tcp:7420 tcp:7420\n"}},
         {"ready", "R1"}, {"devices", list1}},
        {"mapping text in another position: no add",
         {{"devices.out", std::string(kHeader) + "R1\tdevice\n"}, {"list.out", "host-7 tcp:9000 tcp:7420\n"}},
         {"ready", "R1"}, {"devices", list1}},
        {"adding fails",
         {{"devices.out", std::string(kHeader) + "R1\tdevice\n"}, {"add.rc", "1"}},
         {"error", "R1"}, {"devices", list1, add1}},
        {"devices exits with an error but lists a device",
         {{"devices.out", std::string(kHeader) + "R1\tdevice\n"}, {"devices.rc", "1"}},
         {"ready", "R1"}, {"devices", list1, add1}},
        {"carriage returns and a daemon notice on stderr",
         {{"devices.out", "List of devices attached\r\nR1\tdevice\r\n\r\n"},
          {"devices.err", "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"}},
         {"ready", "R1"}, {"devices", list1, add1}},
        {"only unauthorised", {{"devices.out", std::string(kHeader) + "U1\tunauthorized\n"}},
         {"unauth", ""}, {"devices"}},
        {"offline and long-format lines are ignored",
         {{"devices.out", std::string(kHeader) + "O1\toffline\nL1 device usb:1-1 product:x model:y\n"}},
         {"none", ""}, {"devices"}},
        {"empty listing", {}, {"none", ""}, {"devices"}},
    };
    // Each case checks that usbStatus reports what the latest usbScan returned, and that adb ran
    // exactly the listed commands; without a ready device, "devices" is the only run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s(c.files);
        EXPECT_EQ(usbScan(s.adb()), c.want);
        EXPECT_EQ(usbStatus(), c.want);
        EXPECT_EQ(s.calls(), c.calls);
    }
    // An empty adb path means none was found: adb is not run and the state is "noadb".
    EXPECT_EQ(usbScan(std::string()), (UsbState{"noadb", ""}));
    EXPECT_EQ(usbStatus(), (UsbState{"noadb", ""}));
}

TEST(UsbScan, RunAdbReportsFailuresWithTheirOutput) {
    Scenario s({{"devices.out", "to stdout\n"}, {"devices.err", "to stderr\n"}, {"devices.rc", "3"}});
    AdbResult r = runAdb(s.adb(), {"devices"});
    // stdout comes first, then stderr, in one string; a nonzero exit status names the status in
    // the error and keeps the output.
    EXPECT_EQ(r.output, "to stdout\nto stderr\n");
    EXPECT_NE(r.error.find("status 3"), std::string::npos) << r.error;

    AdbResult ok = runAdb(s.adb(), {"-s", "X", "reverse", "--list"});
    EXPECT_EQ(ok.error, "");

    AdbResult missing = runAdb((s.dir / "no-such-adb").string(), {"devices"});
    EXPECT_NE(missing.error, "");
}

TEST(UsbScan, HangingAdbIsKilledAtTheLimitKeepingItsOutput) {
    Scenario s({{"devices.out", "List of devices attached\nR1\tdev"}, {"devices.hang", ""}});
    // devices.hang keeps this run from ending by itself, so runAdb's own limit ends it and the
    // test takes about 8 s.
    AdbResult r = runAdb(s.adb(), {"devices"});  // the real 8 s limit
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.output, "List of devices attached\nR1\tdev");
    // The half-printed line is not a ready device.
    EXPECT_EQ(parseDevices(r.output).serial, "");
}

// Sets an environment variable for one test and puts the old value back.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    // getenv gives null for an unset variable, so old stays empty and the destructor unsets the
    // variable instead of setting it to an empty string.
    EnvVar(const std::string& n, const std::string& v) : name(n) {
        if (const char* o = std::getenv(n.c_str())) old = o;
        ::setenv(n.c_str(), v.c_str(), 1);
    }
    ~EnvVar() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(UsbScan, AdbIsFoundOnAbsoluteSearchPathEntriesOnly) {
    Scenario s({});
    fs::path empty = s.dir / "empty";
    fs::create_directories(empty);
    {
        // The first PATH entry is an empty folder, so the search must move on to the scenario
        // folder.
        EnvVar path("PATH", empty.string() + ":" + s.dir.string());
        EXPECT_EQ(adbPath(), s.adb());
    }
    {
        EnvVar path("PATH", empty.string());
        EXPECT_EQ(adbPath(), "");
        // With no argument usbScan searches PATH itself, so finding no adb gives "noadb".
        EXPECT_EQ(usbScan(), (UsbState{"noadb", ""}));
    }
    {
        // The same folder reached through a relative entry is not searched.
        auto here = fs::current_path();
        fs::current_path(s.dir);
        // "." names the folder that holds adb, and "adb-dir" and the empty entry after the
        // trailing colon are relative too, so all three are skipped.
        EnvVar path("PATH", ".:adb-dir:");
        std::string found = adbPath();
        fs::current_path(here);
        EXPECT_EQ(found, "");
    }
}

TEST(UsbScan, DebianAdbWithoutAHeadsetGivesNone) {
    const std::string adb = "/usr/bin/adb";
    if (!fs::exists(adb)) GTEST_SKIP() << "adb is not installed";
    // adb keeps its keys under HOME; a private one leaves the user's alone.
    Scenario s({});
    EnvVar home("HOME", s.dir.string());
    EXPECT_EQ(usbScan(adb), (UsbState{"none", ""}));
    // kill-server stops the adb server this scan started, so none keeps running with HOME set to a
    // folder about to be removed.
    runAdb(adb, {"kill-server"});
}

TEST(UsbLoop, WakeUpsDuringAScanGiveExactlyOneMoreScan) {
    // Only the header is listed, so each scan makes exactly one "devices" run and the call count
    // equals the scan count.
    Scenario s({{"devices.out", kHeader}, {"devices.sleep", "1"}});
    DoneSignal stop;
    UsbLoopOptions opt;
    opt.findAdb = [&] { return s.adb(); };
    // The ten-minute period keeps timed scans out of the test; only the first scan and wake-ups
    // start scans.
    opt.period = std::chrono::minutes(10);
    opt.stop = &stop;
    // Stopping closes the signal first, then wakes the loop so it sees the close without waiting
    // out the period.
    test::ScopedThread loop([&] { usbLoop(opt); }, [&] {
        stop.close();
        usbWake();
    });

    auto waitCalls = [&](size_t n) {
        auto until = monoNow() + std::chrono::seconds(20);
        while (s.calls().size() < n && monoNow() < until) sleepMs(20);
        return s.calls().size();
    };
    ASSERT_EQ(waitCalls(1), 1u);  // the first scan is running (its adb sleeps)
    // Three wake-ups while the first scan runs must fold into one pending scan.
    usbWake();
    usbWake();
    usbWake();
    ASSERT_EQ(waitCalls(2), 2u);
    // Long enough for a third scan to have started had the wake-ups been counted.
    sleepMs(2500);
    EXPECT_EQ(s.calls().size(), 2u);
    EXPECT_EQ(usbStatus(), (UsbState{"none", ""}));

    loop.join();
}

}  // namespace
}  // namespace zc
