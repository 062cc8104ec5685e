// The gamepad bridge over a stand-in library, alone and behind the viewer link.
#include "host/input/pad.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "host/core/test_support.h"
#include "host/input/viewer_hooks.h"
#include "host/input/pad_test_msgs.h"
#include "host/link/test_rig.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// What the stand-in library was asked, one line per call.
struct FakePad {
    test::Recorder calls;
    std::atomic<int32_t> openResult{1};
    std::atomic<int32_t> rumbleWord{0};
};

class FakeLibrary : public PadLibrary {
public:
    explicit FakeLibrary(FakePad& pad) : pad_(pad) {}
    int32_t open() override {
        pad_.calls.add("open");
        return pad_.openResult;
    }
    int32_t update(int32_t b, int32_t lt, int32_t rt, int32_t lx, int32_t ly, int32_t rx, int32_t ry) override {
        pad_.calls.add(fmt::format("update {:#x} {} {} {:#x} {:#x} {:#x} {:#x}", b, lt, rt, lx, ly, rx, ry));
        return 0x20000000;
    }
    int32_t rumble() override { return pad_.rumbleWord; }
    void close() override { pad_.calls.add("close"); }

private:
    FakePad& pad_;
};

class FakeLoader : public PadLoader {
public:
    explicit FakeLoader(FakePad& pad) : pad_(pad) {}
    std::unique_ptr<PadLibrary> load(const std::string& path) override {
        pad_.calls.add("load " + path);
        return loadable ? std::make_unique<FakeLibrary>(pad_) : nullptr;
    }
    std::atomic<bool> loadable{true};

private:
    FakePad& pad_;
};

const std::string kPath = "C:\\Zephyrcast\\zcpad.dll";
using Lines = std::vector<std::string>;

TEST(PadBridge, OpensOnDemandAndRetriesEveryFailure) {
    struct Case {
        const char* name;
        bool verified, loadable;
        int32_t openResult;
        Lines calls;  // for three updates
    } cases[] = {
        {"library loads and opens", true, true, 1,
         {"load " + kPath, "open", "update 0x1 0 0 0x0 0x0 0x0 0x0", "update 0x2 0 0 0x0 0x0 0x0 0x0",
          "update 0x3 0 0 0x0 0x0 0x0 0x0"}},
        {"library missing: tried again each time", true, false, 1, {"load " + kPath, "load " + kPath, "load " + kPath}},
        {"no bus: loaded once, opened each time", true, true, -1, {"load " + kPath, "open", "open", "open"}},
        {"controller not added", true, true, -2, {"load " + kPath, "open", "open", "open"}},
        {"file check failed: nothing is loaded", false, true, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePad pad;
        FakeLoader loader(pad);
        loader.loadable = c.loadable;
        pad.openResult = c.openResult;
        std::atomic<bool> verified{c.verified};
        PadBridge bridge(loader, kPath, verified);
        for (uint16_t b = 1; b <= 3; ++b) bridge.update(b, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(pad.calls.take(), c.calls);
        pad.rumbleWord = 0x1234;
        EXPECT_EQ(bridge.rumble(), c.openResult == 1 && c.loadable && c.verified ? 0x1234 : 0);
        bridge.close();
        Lines closing = pad.calls.take();
        EXPECT_EQ(closing.size(), c.calls.size() == 5 ? 1u : 0u) << "close reaches the library only when open";
    }
}

TEST(PadBridge, ValuesReachTheLibraryZeroExtended) {
    FakePad pad;
    FakeLoader loader(pad);
    std::atomic<bool> verified{true};
    PadBridge bridge(loader, kPath, verified);
    bridge.update(0xF00F, 255, 0, -32768, 32767, -1, 1);
    bridge.update(0, 0, 255, 0, -1, 0x7FFF, -0x7FFF);
    EXPECT_EQ(pad.calls.take(), (Lines{"load " + kPath, "open", "update 0xf00f 255 0 0x8000 0x7fff 0xffff 0x1",
                                       "update 0x0 0 255 0x0 0xffff 0x7fff 0x8001"}));
}

TEST(PadBridge, RumbleCloseAndReopen) {
    FakePad pad;
    FakeLoader loader(pad);
    std::atomic<bool> verified{true};
    PadBridge bridge(loader, kPath, verified);
    pad.rumbleWord = 0x7FF00;
    EXPECT_EQ(bridge.rumble(), 0) << "no controller yet";
    bridge.close();
    EXPECT_TRUE(pad.calls.take().empty());

    bridge.update(0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(bridge.rumble(), 0xFF00) << "the low 16 bits";
    bridge.close();
    bridge.close();
    EXPECT_EQ(bridge.rumble(), 0);
    bridge.update(0x10, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(pad.calls.take(), (Lines{"load " + kPath, "open", "update 0x0 0 0 0x0 0x0 0x0 0x0", "close", "open",
                                       "update 0x10 0 0 0x0 0x0 0x0 0x0"}));
}

// A viewer's rumble poller sleeps on its wake until a controller opens.
TEST(PadBridge, WatchersArePokedEachTimeAControllerOpens) {
    FakePad pad;
    FakeLoader loader(pad);
    std::atomic<bool> verified{true};
    PadBridge bridge(loader, kPath, verified);
    Wake a, b;
    bridge.watch(&a);
    bridge.watch(&b);
    auto poked = [](Wake& w) { return w.waitFor(std::chrono::milliseconds(0)); };
    loader.loadable = false;
    bridge.update(0, 0, 0, 0, 0, 0, 0);  // no library: nothing opened
    EXPECT_FALSE(bridge.isOpen());
    EXPECT_FALSE(poked(a));
    loader.loadable = true;
    bridge.update(0, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(bridge.isOpen());
    EXPECT_TRUE(poked(a));
    EXPECT_TRUE(poked(b));
    bridge.update(1, 0, 0, 0, 0, 0, 0);  // already open: no news
    EXPECT_FALSE(poked(a));
    bridge.close();
    EXPECT_FALSE(bridge.isOpen());
    bridge.unwatch(&a);
    bridge.update(2, 0, 0, 0, 0, 0, 0);  // opened again: only the one still watching hears it
    EXPECT_FALSE(poked(a));
    EXPECT_TRUE(poked(b));
    bridge.unwatch(&b);
    bridge.close();
    bridge.update(3, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(poked(b));
}

TEST(PadBridge, DriverFileDecidesPresence) {
    test::TempDir root;
    EXPECT_FALSE(padDriverPresentIn(""));
    EXPECT_FALSE(padDriverPresentIn(root.path()));
    std::string drivers = joinPath(joinPath(root.path(), "System32"), "drivers");
    ASSERT_TRUE(makeDirs(drivers));
    EXPECT_FALSE(padDriverPresentIn(root.path()));
    ASSERT_TRUE(writeFile(joinPath(drivers, "ViGEmBus.sys"), "x", 1));
    EXPECT_TRUE(padDriverPresentIn(root.path()));
}

// The bridge behind real viewer connections.
class PadOverLink : public ::testing::Test {
protected:
    void SetUp() override {
        HostState.reset();
        HostState.pin = "123456";
        filesVerified = true;
        env.services = &svc;
        env.lockout = &lockout;
        env.timings.rumble = 5ms;
        svc.micFindDevice = [] { return -1; };
        usePadServices(svc, bridge, [] { return true; });
    }
    void TearDown() override {
        for (int i = 0; i < 500 && HostState.clients != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(HostState.clients, 0);
    }

    std::unique_ptr<test::Viewer> join() {
        auto v = std::make_unique<test::Viewer>(env);
        EXPECT_TRUE(v->send(test::helloBytes(3, "123456")));
        EXPECT_EQ(v->read(3).size(), 3u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v->frame().first, 'I');  // mode, pad, log, mic
        return v;
    }

    test::LogCapture log;
    FakePad pad;
    FakeLoader loader{pad};
    PadBridge bridge{loader, kPath, filesVerified};
    ViewerServices svc;
    PinLockout lockout;
    ViewerEnv env;
};

TEST_F(PadOverLink, WithControlOffButtonsAreLoggedAndReachNothing) {
    HostState.control = false;
    auto v = join();
    for (uint16_t b : {0x0000, 0x1000, 0x1000, 0x0020}) v->send(test::gamepadMsg(b, 7, 0));
    ASSERT_TRUE(test::syncEcho(*v));
    Lines logged;
    for (const auto& l : log.lines())
        if (l.rfind("gamepad buttons", 0) == 0) logged.push_back(l);
    EXPECT_EQ(logged, (Lines{"gamepad buttons 0x1000 lt 7 rt 0", "gamepad buttons 0x0020 lt 7 rt 0"}));
    v.reset();
    EXPECT_TRUE(pad.calls.take().empty()) << "no library was even loaded";
}

TEST_F(PadOverLink, TwoViewersShareOneControllerUntilTheLastLeaves) {
    auto a = join();
    auto b = join();
    a->send(test::gamepadMsg(0x1000, 1, -32768));
    ASSERT_TRUE(test::syncEcho(*a));
    b->send(test::gamepadMsg(0x2000, 2, 32767));
    ASSERT_TRUE(test::syncEcho(*b));
    EXPECT_EQ(pad.calls.take(), (Lines{"load " + kPath, "open", "update 0x1000 1 0 0x8000 0x0 0x0 0x0",
                                       "update 0x2000 2 0 0x7fff 0x0 0x0 0x0"}));

    for (uint16_t word : {0xFF00, 0x0000, 0x8040}) {
        pad.rumbleWord = word;
        Bytes want{uint8_t(word >> 8), uint8_t(word)};
        EXPECT_EQ(test::nextRumble(*a), want);
        EXPECT_EQ(test::nextRumble(*b), want);
    }

    a.reset();
    b->send(test::gamepadMsg(0x2000, 2, 0));
    ASSERT_TRUE(test::syncEcho(*b));
    EXPECT_EQ(pad.calls.take(), Lines{"update 0x2000 2 0 0x0 0x0 0x0 0x0"}) << "still open for b";
    b.reset();
    EXPECT_EQ(pad.calls.take(), Lines{"close"});

    // The next viewer makes a new controller only with its first gamepad message.
    auto c = join();
    ASSERT_TRUE(test::syncEcho(*c));
    EXPECT_TRUE(pad.calls.take().empty());
    c->send(test::gamepadMsg(0, 0, 0));
    ASSERT_TRUE(test::syncEcho(*c));
    EXPECT_EQ(pad.calls.take(), (Lines{"open", "update 0x0 0 0 0x0 0x0 0x0 0x0"}));
}

// Most viewers never touch the gamepad: their poller asks nothing until the controller opens,
// follows it at the period while it is open, and stops asking once it closed again.
TEST_F(PadOverLink, RumbleIsAskedOnlyWhileTheControllerIsOpen) {
    std::atomic<int> asked{0};
    svc.padRumble = [this, &asked] {
        ++asked;
        return bridge.rumble();
    };
    pad.rumbleWord = 0x1234;
    auto v = join();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(25ms);  // twenty periods in all
        ASSERT_TRUE(test::syncEcho(*v));
    }
    EXPECT_EQ(asked, 0) << "asked with no controller open";

    v->send(test::gamepadMsg(0x1000));  // opens the controller
    EXPECT_EQ(test::nextRumble(*v), (Bytes{0x12, 0x34}));
    pad.rumbleWord = 0x0040;
    EXPECT_EQ(test::nextRumble(*v), (Bytes{0x00, 0x40}));

    // The host's window removes the controller while it vibrates: the viewer hears it stop, and
    // the asking stops with it.
    bridge.close();
    EXPECT_EQ(test::nextRumble(*v), (Bytes{0, 0}));
    const int before = asked;
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(test::syncEcho(*v));
    EXPECT_EQ(asked, before);

    // A second opening is followed too.
    pad.rumbleWord = 0x0101;
    v->send(test::gamepadMsg(0));
    EXPECT_EQ(test::nextRumble(*v), (Bytes{0x01, 0x01}));
    v.reset();
}

TEST_F(PadOverLink, WithoutTheLibraryGamepadMessagesAreIgnored) {
    loader.loadable = false;
    pad.rumbleWord = 0x1234;
    auto v = join();
    for (int i = 0; i < 3; ++i) v->send(test::gamepadMsg(uint16_t(i), 0, 0));
    v->send({'N', 1, 2, 3, 4});
    EXPECT_EQ(v->frame(), std::make_pair(uint8_t('N'), Bytes{1, 2, 3, 4})) << "no vibration without a controller";
    v.reset();
    EXPECT_EQ(pad.calls.take(), (Lines{"load " + kPath, "load " + kPath, "load " + kPath}));
}

}  // namespace
}  // namespace zc
