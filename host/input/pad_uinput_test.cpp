// The Linux gamepad over a uinput file that writes down every call and plays the kernel's part,
// alone and behind real viewer connections; then against the system's /dev/uinput where there is one.
#include "host/input/pad_uinput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "base/files.h"
#include "host/core/test_support.h"
#include "host/input/viewer_hooks.h"
#include "host/input/pad_test_msgs.h"
#include "host/link/test_rig.h"

namespace zc {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string keyName(unsigned long k) {
    switch (k) {
    case BTN_A: return "A";
    case BTN_B: return "B";
    case BTN_X: return "X";
    case BTN_Y: return "Y";
    case BTN_TL: return "TL";
    case BTN_TR: return "TR";
    case BTN_SELECT: return "SELECT";
    case BTN_START: return "START";
    case BTN_MODE: return "MODE";
    case BTN_THUMBL: return "THUMBL";
    case BTN_THUMBR: return "THUMBR";
    }
    return fmt::format("key{:#x}", k);
}

std::string absName(unsigned long a) {
    switch (a) {
    case ABS_X: return "X";
    case ABS_Y: return "Y";
    case ABS_RX: return "RX";
    case ABS_RY: return "RY";
    case ABS_Z: return "Z";
    case ABS_RZ: return "RZ";
    case ABS_HAT0X: return "HAT0X";
    case ABS_HAT0Y: return "HAT0Y";
    }
    return fmt::format("abs{:#x}", a);
}

std::string eventText(const input_event& e) {
    if (e.type == EV_KEY) return fmt::format("key {} {}", keyName(e.code), e.value);
    if (e.type == EV_ABS) return fmt::format("abs {} {}", absName(e.code), e.value);
    if (e.type == EV_SYN && e.code == SYN_REPORT) return "syn";
    return fmt::format("event {} {} {}", e.type, e.code, e.value);
}

// What the files were asked, and the kernel's side: events to hand the reader and the effects
// its upload requests carry.
struct FakeKernel {
    test::Recorder calls;
    std::atomic<bool> openable{true};
    std::atomic<unsigned long> failing{0};  // this request fails
    std::mutex m;
    std::condition_variable cv;
    std::deque<input_event> pending;          // m
    std::map<uint32_t, ff_effect> uploads;    // m: by request id
    std::map<uint32_t, int16_t> erasures;     // m: by request id
    std::vector<std::string> answers;         // m: the END calls with their results

    void send(uint16_t type, uint16_t code, int32_t value) {
        std::lock_guard<std::mutex> g(m);
        input_event e{};
        e.type = type;
        e.code = code;
        e.value = value;
        pending.push_back(e);
        cv.notify_all();
    }
    // A game uploads a rumble effect: the request the kernel queues for the device.
    void upload(uint32_t request, int16_t id, uint16_t strong, uint16_t weak, uint16_t lengthMs = 0) {
        {
            std::lock_guard<std::mutex> g(m);
            ff_effect fx{};
            fx.type = FF_RUMBLE;
            fx.id = id;
            fx.replay.length = lengthMs;
            fx.u.rumble.strong_magnitude = strong;
            fx.u.rumble.weak_magnitude = weak;
            uploads[request] = fx;
        }
        send(EV_UINPUT, UI_FF_UPLOAD, int32_t(request));
    }
    void erase(uint32_t request, int16_t id) {
        {
            std::lock_guard<std::mutex> g(m);
            erasures[request] = id;
        }
        send(EV_UINPUT, UI_FF_ERASE, int32_t(request));
    }
    std::vector<std::string> takeAnswers() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(answers, {});
    }
    bool answered() {
        std::lock_guard<std::mutex> g(m);
        return !answers.empty();
    }
};

class FakeFile : public UinputFile {
public:
    explicit FakeFile(FakeKernel& k) : k_(k) {}
    ~FakeFile() override { k_.calls.add("close"); }
    int command(unsigned long request, unsigned long value) override {
        std::string text;
        if (request == UI_SET_EVBIT) text = fmt::format("evbit {}", value == EV_KEY ? "key" : value == EV_ABS ? "abs"
                                                                     : value == EV_FF ? "ff" : std::to_string(value));
        else if (request == UI_SET_KEYBIT) text = "keybit " + keyName(value);
        else if (request == UI_SET_ABSBIT) text = "absbit " + absName(value);
        else if (request == UI_SET_FFBIT) text = value == FF_RUMBLE ? "ffbit rumble" : fmt::format("ffbit {}", value);
        else if (request == UI_DEV_CREATE) text = "create";
        else if (request == UI_DEV_DESTROY) text = "destroy";
        else text = fmt::format("command {:#x} {}", request, value);
        k_.calls.add(text);
        return request == k_.failing ? -1 : 0;
    }
    int exchange(unsigned long request, void* data) override {
        if (request == UI_ABS_SETUP) {
            auto* s = static_cast<uinput_abs_setup*>(data);
            k_.calls.add(fmt::format("abs setup {} {} .. {} fuzz {} flat {}", absName(s->code), s->absinfo.minimum,
                                     s->absinfo.maximum, s->absinfo.fuzz, s->absinfo.flat));
        } else if (request == UI_DEV_SETUP) {
            auto* s = static_cast<uinput_setup*>(data);
            k_.calls.add(fmt::format("setup bus {:#x} vendor {:#06x} product {:#06x} version {:#06x} \"{}\" effects {}",
                                     s->id.bustype, s->id.vendor, s->id.product, s->id.version, s->name,
                                     s->ff_effects_max));
        } else {
            std::lock_guard<std::mutex> g(k_.m);
            if (request == UI_BEGIN_FF_UPLOAD) {
                auto* u = static_cast<uinput_ff_upload*>(data);
                u->effect = k_.uploads.at(u->request_id);
            } else if (request == UI_END_FF_UPLOAD) {
                auto* u = static_cast<uinput_ff_upload*>(data);
                k_.answers.push_back(fmt::format("upload {} id {} retval {}", u->request_id, u->effect.id, u->retval));
            } else if (request == UI_BEGIN_FF_ERASE) {
                auto* e = static_cast<uinput_ff_erase*>(data);
                e->effect_id = uint32_t(k_.erasures.at(e->request_id));
            } else if (request == UI_END_FF_ERASE) {
                auto* e = static_cast<uinput_ff_erase*>(data);
                k_.answers.push_back(fmt::format("erase {} id {} retval {}", e->request_id, e->effect_id, e->retval));
            } else {
                k_.calls.add(fmt::format("exchange {:#x}", request));
            }
            return 0;
        }
        return request == k_.failing ? -1 : 0;
    }
    bool write(const input_event* events, size_t n) override {
        std::string text = "write";
        for (size_t i = 0; i < n; i++) text += (i ? ", " : " ") + eventText(events[i]);
        k_.calls.add(text);
        return true;
    }
    int read(input_event& ev, int timeoutMs) override {
        std::unique_lock<std::mutex> g(k_.m);
        if (!k_.cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !k_.pending.empty(); })) return 0;
        ev = k_.pending.front();
        k_.pending.pop_front();
        return 1;
    }

private:
    FakeKernel& k_;
};

class FakeOpener : public UinputOpener {
public:
    explicit FakeOpener(FakeKernel& k) : k_(k) {}
    std::unique_ptr<UinputFile> open(std::string& reason) override {
        k_.calls.add("open");
        if (!k_.openable) {
            reason = "Permission denied";
            return nullptr;
        }
        return std::make_unique<FakeFile>(k_);
    }

private:
    FakeKernel& k_;
};

template <class F>
bool eventually(F pred) {
    for (int i = 0; i < 500; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

const Lines kSetUp = {
    "open", "evbit key", "evbit abs", "evbit ff",
    "keybit START", "keybit SELECT", "keybit THUMBL", "keybit THUMBR", "keybit TL", "keybit TR", "keybit MODE",
    "keybit A", "keybit B", "keybit X", "keybit Y",
    "absbit X", "absbit Y", "absbit RX", "absbit RY", "absbit Z", "absbit RZ", "absbit HAT0X", "absbit HAT0Y",
    "ffbit rumble",
    "abs setup X -32768 .. 32767 fuzz 16 flat 128", "abs setup Y -32768 .. 32767 fuzz 16 flat 128",
    "abs setup RX -32768 .. 32767 fuzz 16 flat 128", "abs setup RY -32768 .. 32767 fuzz 16 flat 128",
    "abs setup Z 0 .. 255 fuzz 0 flat 0", "abs setup RZ 0 .. 255 fuzz 0 flat 0",
    "abs setup HAT0X -1 .. 1 fuzz 0 flat 0", "abs setup HAT0Y -1 .. 1 fuzz 0 flat 0",
    "setup bus 0x3 vendor 0x045e product 0x028e version 0x0110 \"Microsoft X-Box 360 pad\" effects 16",
    "create",
};

TEST(UinputPad, SetUpMakesAnXbox360ControllerAndFailuresLeaveNothing) {
    FakeKernel k;
    FakeOpener opener(k);
    auto lib = uinputPadLoader(opener)->load("");
    ASSERT_TRUE(lib);

    k.openable = false;
    EXPECT_EQ(lib->open(), -1);
    EXPECT_EQ(k.calls.take(), Lines{"open"});
    EXPECT_EQ(lib->update(0x1000, 0, 0, 0, 0, 0, 0), -1) << "no controller";
    k.openable = true;

    // A refused set-up call: the file is closed again and the next open starts afresh.
    for (unsigned long refused : {(unsigned long)UI_SET_FFBIT, (unsigned long)UI_DEV_SETUP, (unsigned long)UI_DEV_CREATE}) {
        k.failing = refused;
        EXPECT_EQ(lib->open(), -2);
        Lines calls = k.calls.take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "close");
        EXPECT_EQ(calls.front(), "open");
    }
    k.failing = 0;

    EXPECT_EQ(lib->open(), 1);
    EXPECT_EQ(k.calls.take(), kSetUp);
    EXPECT_EQ(lib->open(), 1) << "already made";
    EXPECT_TRUE(k.calls.take().empty());
    lib->close();
    EXPECT_EQ(k.calls.take(), (Lines{"destroy", "close"}));
    lib->close();
    EXPECT_TRUE(k.calls.take().empty());
}

TEST(UinputPad, ButtonAndAxisMapping) {
    struct Case {
        const char* name;
        int32_t buttons, lt, rt, lx, ly, rx, ry;
        std::string events;  // after a report of the controller at rest
    } cases[] = {
        {"face buttons", 0xF000, 0, 0, 0, 0, 0, 0, "key A 1, key B 1, key X 1, key Y 1, syn"},
        {"start back guide", 0x0430, 0, 0, 0, 0, 0, 0, "key START 1, key SELECT 1, key MODE 1, syn"},
        {"shoulders and stick clicks", 0x03C0, 0, 0, 0, 0, 0, 0, "key THUMBL 1, key THUMBR 1, key TL 1, key TR 1, syn"},
        {"pad up left", 0x0005, 0, 0, 0, 0, 0, 0, "abs HAT0X -1, abs HAT0Y -1, syn"},
        {"pad down right", 0x000A, 0, 0, 0, 0, 0, 0, "abs HAT0X 1, abs HAT0Y 1, syn"},
        {"pad up and down at once", 0x0003, 0, 0, 0, 0, 0, 0, "syn"},
        {"triggers full", 0, 255, 255, 0, 0, 0, 0, "abs Z 255, abs RZ 255, syn"},
        // Y grows upwards in the viewer's state and downwards on Linux.
        {"sticks at the ends", 0, 0, 0, 0x8000, 0x7FFF, 0x7FFF, 0x8000,
         "abs X -32768, abs Y -32768, abs RX 32767, abs RY 32767, syn"},
        {"sticks a little", 0, 0, 0, 0x0100, 0xFF00, 0xFFFF, 0x0001, "abs X 256, abs Y 255, abs RX -1, abs RY -2, syn"},
        {"only low bits count", 0x11000, 0x1FF, 0x100, 0x10000, 0xFFFF, 0, 0, "key A 1, abs Y 0, abs Z 255, syn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel k;
        FakeOpener opener(k);
        auto lib = uinputPadLoader(opener)->load("");
        ASSERT_EQ(lib->open(), 1);
        k.calls.take();
        EXPECT_EQ(lib->update(0, 0, 0, 0, 0, 0, 0), 0);
        EXPECT_EQ(k.calls.take(), Lines{"write abs Y -1, abs RY -1, syn"}) << "rest as the kernel's own driver reports it";
        EXPECT_EQ(lib->update(c.buttons, c.lt, c.rt, c.lx, c.ly, c.rx, c.ry), 0);
        std::string want = c.events == "syn" ? "" : "write " + c.events;
        Lines got = k.calls.take();
        EXPECT_EQ(got, want.empty() ? Lines{} : Lines{want});
        EXPECT_EQ(lib->update(c.buttons, c.lt, c.rt, c.lx, c.ly, c.rx, c.ry), 0);
        EXPECT_TRUE(k.calls.take().empty()) << "an unchanged state writes nothing";
        lib->close();
    }
}

TEST(UinputPad, PresenceFollowsTheFileAndTellsOnceHowToAllowIt) {
    test::LogCapture log;
    FakeKernel k;
    FakeOpener opener(k);
    std::atomic<bool> warned{false};
    k.openable = false;
    EXPECT_FALSE(uinputPadPresent(opener, warned));
    EXPECT_FALSE(uinputPadPresent(opener, warned));
    k.openable = true;
    EXPECT_TRUE(uinputPadPresent(opener, warned));
    EXPECT_EQ(k.calls.take(), (Lines{"open", "open", "open", "close"})) << "the test file is closed at once";
    Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("gamepad unavailable: /dev/uinput cannot be opened for writing (Permission denied); ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("60-zephyrcast-uinput.rules"), std::string::npos);
}

// The controller behind real viewer connections, offered and driven as on Windows.
class UinputOverLink : public ::testing::Test {
protected:
    void SetUp() override {
        HostState.reset();
        HostState.pin = "123456";
        filesVerified = true;
        env.services = &svc;
        env.lockout = &lockout;
        env.timings.rumble = 5ms;
        svc.micFindDevice = [] { return -1; };
        usePadServices(svc, bridge, [this] { return uinputPadPresent(opener, warned); });
    }
    void TearDown() override {
        for (int i = 0; i < 500 && HostState.clients != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(HostState.clients, 0);
        bridge.close();
    }

    // A viewer past its hello, with the gamepad line it was told.
    std::unique_ptr<test::Viewer> join(std::string& padLine) {
        auto v = std::make_unique<test::Viewer>(env);
        EXPECT_TRUE(v->send(test::helloBytes(3, "123456")));
        EXPECT_EQ(v->read(3).size(), 3u);
        for (int i = 0; i < 4; ++i) {  // mode, pad, log, mic
            auto [type, body] = v->frame();
            EXPECT_EQ(type, 'I');
            if (i == 1) padLine.assign(body.begin(), body.end());
        }
        return v;
    }
    std::unique_ptr<test::Viewer> join() {
        std::string pad;
        auto v = join(pad);
        EXPECT_EQ(pad, "pad=1");
        return v;
    }

    test::LogCapture log;
    FakeKernel kernel;
    FakeOpener opener{kernel};
    std::atomic<bool> warned{false};
    std::unique_ptr<PadLoader> loader = uinputPadLoader(opener);
    PadBridge bridge{*loader, "", filesVerified};
    ViewerServices svc;
    PinLockout lockout;
    ViewerEnv env;
};

TEST_F(UinputOverLink, GamesRumbleReachesEveryViewerAndTheLastOneRemovesTheController) {
    auto a = join();
    auto b = join();
    kernel.calls.take();  // the presence checks
    a->send(test::gamepadMsg(0x1000));
    ASSERT_TRUE(test::syncEcho(*a));
    b->send(test::gamepadMsg(0x1000 | 0x2000));
    ASSERT_TRUE(test::syncEcho(*b));
    Lines made = kSetUp;
    made.insert(made.end(), {"write key A 1, abs Y -1, abs RY -1, syn", "write key B 1, syn"});
    EXPECT_EQ(kernel.calls.take(), made) << "one controller for both viewers";

    // A game uploads an effect (the answer comes back to its call), plays it, changes it while
    // it plays, and stops it.
    kernel.upload(7, 0, 0xC8FF, 0x3200);
    ASSERT_TRUE(eventually([&] { return kernel.answered(); }));
    EXPECT_EQ(kernel.takeAnswers(), Lines{"upload 7 id 0 retval 0"});
    kernel.send(EV_FF, 0, 1);
    for (auto* v : {a.get(), b.get()}) EXPECT_EQ(test::nextRumble(*v), (Bytes{0xC8, 0x32}));
    kernel.upload(8, 0, 0xFFFF, 0);
    for (auto* v : {a.get(), b.get()}) EXPECT_EQ(test::nextRumble(*v), (Bytes{0xFF, 0x00}));
    kernel.send(EV_FF, 0, 0);
    for (auto* v : {a.get(), b.get()}) EXPECT_EQ(test::nextRumble(*v), (Bytes{0x00, 0x00}));

    // Two effects at once: each motor at the faster one's speed; an erased effect stops.
    kernel.upload(9, 1, 0x4000, 0x9000);
    kernel.send(EV_FF, 0, 1);
    kernel.send(EV_FF, 1, 1);
    Bytes seen;
    while (seen != Bytes{0xFF, 0x90}) {
        seen = test::nextRumble(*a);
        ASSERT_EQ(seen.size(), 2u);
    }
    kernel.erase(10, 0);
    EXPECT_EQ(test::nextRumble(*a), (Bytes{0x40, 0x90}));
    // An effect with a length ends by itself after its repetitions.
    kernel.upload(11, 2, 0x1000, 0x1000, 250);
    kernel.send(EV_FF, 1, 0);
    kernel.send(EV_FF, 2, 2);
    while (seen != Bytes{0x10, 0x10}) {
        seen = test::nextRumble(*a);
        ASSERT_EQ(seen.size(), 2u);
    }
    EXPECT_EQ(test::nextRumble(*a), (Bytes{0x00, 0x00}));
    EXPECT_EQ(kernel.takeAnswers(), (Lines{"upload 8 id 0 retval 0", "upload 9 id 1 retval 0", "erase 10 id 0 retval 0",
                                          "upload 11 id 2 retval 0"}));

    a.reset();
    ASSERT_TRUE(test::syncEcho(*b));
    EXPECT_TRUE(kernel.calls.take().empty()) << "still there for b";
    b.reset();
    ASSERT_TRUE(eventually([&] { return HostState.clients == 0; }));
    EXPECT_EQ(kernel.calls.take(), (Lines{"destroy", "close"}));
}

TEST_F(UinputOverLink, WithoutAccessViewersAreToldThereIsNoPad) {
    kernel.openable = false;
    std::string pad;
    auto a = join(pad);
    EXPECT_EQ(pad, "pad=0");
    auto b = join(pad);
    EXPECT_EQ(pad, "pad=0");
    size_t told = 0;
    for (const auto& l : log.lines()) told += l.rfind("gamepad unavailable:", 0) == 0;
    EXPECT_EQ(told, 1u);
}

// The system's device, where this machine has one the test may use.
TEST(UinputSystem, ControllerAppearsAndGoes) {
    const int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/uinput cannot be opened for writing here: " << std::strerror(errno);
    ::close(fd);
    auto listed = [] {
        std::string devices = test::slurp("/proc/bus/input/devices");
        return devices.find("Vendor=045e Product=028e Version=0110") != std::string::npos &&
               devices.find("N: Name=\"Microsoft X-Box 360 pad\"") != std::string::npos;
    };
    ASSERT_FALSE(listed()) << "another such controller exists already; the test cannot tell them apart";
    std::atomic<bool> warned{false};
    EXPECT_TRUE(uinputPadPresent(systemUinput(), warned));
    std::atomic<bool> verified{true};
    PadBridge bridge(systemPadLoader(), "", verified);
    bridge.update(0x1000, 255, 0, -32768, 32767, 0, 0);
    EXPECT_TRUE(listed());
    EXPECT_EQ(bridge.rumble(), 0);
    bridge.close();
    EXPECT_TRUE(eventually([&] { return !listed(); }));
}

}  // namespace
}  // namespace zc
