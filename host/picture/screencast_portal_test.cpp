// The portal conversation against the stand-in portal on a private session bus: what is asked,
// in which order and with which options, what the grant carries, and the device calls as the
// portal receives them.
#include "host/picture/screencast_portal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

// Runs `argv` in a child process, looking the program up on PATH. If exec fails the child exits
// with 127, so the parent still gets a pid but that process ends at once. If fork fails the result
// is -1, which `end` ignores.
pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Rereads the whole file on every call; a file that does not exist yet gives an empty vector.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

class PortalConversation : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string build = getEnv("ZC_BUILD");
        standin_ = joinPath(build, "tools/portal-standin/portal-standin");
        if (build.empty() || access(standin_.c_str(), X_OK) != 0) GTEST_SKIP() << "portal-standin is not built";
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        bus_ = dir_.file("bus");
        log_ = dir_.file("portal.log");
        savedBus_ = getEnv("DBUS_SESSION_BUS_ADDRESS");
        daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=unix:path=" + bus_});
        for (int i = 0; i < 100 && access(bus_.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_).c_str(), 1);
        startStandin();
    }
    void TearDown() override {
        end(standin);
        end(daemon_);
        if (savedBus_.empty())
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_.c_str(), 1);
    }
    void startStandin() {
        // Counting the existing lines first means only a "ready" written after this spawn counts.
        const size_t before = lines(log_).size();
        standin = spawn({standin_, log_});
        ASSERT_TRUE(waitFor("ready", before)) << "the stand-in portal did not start";
    }
    // True once a log line from index `from` on starts with `prefix`.
    bool waitFor(const std::string& prefix, size_t from = 0, ScreenCastPortal* pump = nullptr) {
        // Polls up to 250 rounds of about 20 ms, about 5 s in all. When a portal is given, it is
        // pumped instead of sleeping, so its replies and signals are handled while the log is
        // watched.
        for (int i = 0; i < 250; i++) {
            auto l = lines(log_);
            for (size_t k = from; k < l.size(); k++)
                if (l[k].rfind(prefix, 0) == 0) return true;
            if (pump) pump->pump(20);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    test::TempDir dir_;
    std::string standin_, bus_, log_, savedBus_;
    pid_t daemon_ = -1;
    pid_t standin = -1;
};

// The line that starts with `prefix`, or "" when none does.
std::string lineWith(const std::vector<std::string>& l, const std::string& prefix) {
    // Only the first matching line is returned.
    for (const auto& s : l)
        if (s.rfind(prefix, 0) == 0) return s;
    return "";
}

TEST_F(PortalConversation, RemoteDesktopSessionSharesTheMonitorAndCarriesTheDeviceCalls) {
    ScreenCastPortal p;
    std::atomic<bool> stop{false};
    PortalGrant g;
    std::string why;
    // An empty token means nothing is restored, so the request carries no restore_token.
    ASSERT_EQ(p.start("", stop, g, why), PortalOutcome::granted) << why;
    EXPECT_EQ(g.node, 4242u);
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 720);
    EXPECT_EQ(g.cursor, PortalCursor::embedded);
    EXPECT_EQ(g.restoreToken, "standin-restore-token");
    EXPECT_TRUE(g.devices);
    EXPECT_GE(g.pipewireFd, 0);
    // The grant's PipeWire descriptor belongs to the caller; it is closed so the test leaks
    // nothing.
    if (g.pipewireFd >= 0) close(g.pipewireFd);
    EXPECT_TRUE(p.pointerAvailable());
    EXPECT_TRUE(p.keyboardAvailable());
    // pump stays true while the session is alive; the second test relies on it turning false once
    // the portal is gone.
    EXPECT_TRUE(p.pump(10));

    // The order of the conversation, and what each step asked for.
    std::vector<std::string> steps;
    for (const auto& l : lines(log_))
        if (l != "ready") steps.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(steps, (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                               "ScreenCast.SelectSources", "RemoteDesktop.Start", "OpenPipeWireRemote"}));
    const auto l = lines(log_);
    EXPECT_NE(lineWith(l, "RemoteDesktop.CreateSession").find("session_handle_token="), std::string::npos);
    const std::string devices = lineWith(l, "RemoteDesktop.SelectDevices");
    EXPECT_NE(devices.find("types=3"), std::string::npos) << devices;
    EXPECT_NE(devices.find("persist_mode=2"), std::string::npos) << devices;
    EXPECT_EQ(devices.find("restore_token"), std::string::npos) << devices;
    const std::string sources = lineWith(l, "ScreenCast.SelectSources");
    EXPECT_NE(sources.find("types=1"), std::string::npos) << sources;
    EXPECT_NE(sources.find("multiple=false"), std::string::npos) << sources;
    EXPECT_NE(sources.find("cursor_mode=2"), std::string::npos) << sources;
    // A remote-desktop session keeps itself through its devices: its sources must not ask.
    EXPECT_EQ(sources.find("persist_mode"), std::string::npos) << sources;

    // Only the lines written after this mark are compared with the device calls.
    const size_t mark = l.size();
    EXPECT_TRUE(p.pointerMotionAbsolute(640.5, 360));
    EXPECT_TRUE(p.pointerButton(0x110, true));
    EXPECT_TRUE(p.pointerButton(0x110, false));
    EXPECT_TRUE(p.pointerAxisDiscrete(0, -2));
    EXPECT_TRUE(p.keyboardKeysym(0x20ac, true));  // the euro sign, whatever the layout
    EXPECT_TRUE(p.keyboardKeysym(0x20ac, false));
    EXPECT_TRUE(p.keyboardKeycode(42, true));
    // Waiting for the last call is enough because the log is appended in order. Pumping keeps the
    // calls flowing while the test waits.
    ASSERT_TRUE(waitFor("NotifyKeyboardKeycode", mark, &p));
    const auto all = lines(log_);
    const std::vector<std::string> calls(all.begin() + long(mark), all.end());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "NotifyPointerMotionAbsolute stream=4242 x=640.5 y=360.0",
                         "NotifyPointerButton code=272 state=1",
                         "NotifyPointerButton code=272 state=0",
                         "NotifyPointerAxisDiscrete axis=0 steps=-2",
                         "NotifyKeyboardKeysym code=8364 state=1",
                         "NotifyKeyboardKeysym code=8364 state=0",
                         "NotifyKeyboardKeycode code=42 state=1",
                     }));

    // Closed: the portal hears it, and the devices refuse.
    p.close();
    // The trailing space keeps the match to lines whose first word is exactly Close.
    EXPECT_TRUE(waitFor("Close ", mark));
    EXPECT_FALSE(p.pointerAvailable());
    EXPECT_FALSE(p.pointerButton(0x110, true));
    EXPECT_FALSE(p.keyboardKeysym(0x61, true));
}

TEST_F(PortalConversation, TheKeptTokenIsHandedBackAndAPortalThatGoesEndsTheSession) {
    ScreenCastPortal p;
    std::atomic<bool> stop{false};
    PortalGrant g;
    std::string why;
    // A token passed to start reaches the portal inside SelectDevices.
    ASSERT_EQ(p.start("standin-restore-token", stop, g, why), PortalOutcome::granted) << why;
    if (g.pipewireFd >= 0) close(g.pipewireFd);
    EXPECT_NE(lineWith(lines(log_), "RemoteDesktop.SelectDevices").find("restore_token=standin-restore-token"), std::string::npos);

    // A second start closes the first session before it asks again.
    const size_t mark = lines(log_).size();
    ASSERT_EQ(p.start("standin-restore-token", stop, g, why), PortalOutcome::granted) << why;
    if (g.pipewireFd >= 0) close(g.pipewireFd);
    const auto l = lines(log_);
    ASSERT_GT(l.size(), mark);
    // The very first line after the mark must be Close, which proves the old session ended before
    // any new request.
    EXPECT_EQ(l[mark].rfind("Close ", 0), 0u) << l[mark];

    // The portal leaves the bus: the session is over, and the devices say so.
    end(standin);
    bool running = true;
    // Pumps for up to about 2 s, stopping as soon as pump reports the session is over.
    for (int i = 0; i < 100 && running; i++) running = p.pump(20);
    EXPECT_FALSE(running);
    EXPECT_FALSE(p.pointerAvailable());
    EXPECT_FALSE(p.pointerMotionAbsolute(1, 1));

    // No portal on the bus: a failure that says so, at once.
    EXPECT_EQ(p.start("", stop, g, why), PortalOutcome::failed);
    EXPECT_NE(why.find("no screen-sharing portal"), std::string::npos) << why;
}

TEST(PortalRequestPath, FollowsTheSenderAndTheToken) {
    // The sender's leading colon is dropped and its dots become underscores, then the token is
    // appended to the request prefix.
    EXPECT_EQ(portalRequestPath(":1.42", "zc7"), "/org/freedesktop/portal/desktop/request/1_42/zc7");
}

}  // namespace
}  // namespace zc
