// The gamepad library's four functions against the recording bus: what reaches the bus, byte
// for byte, and what the functions answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zcpad/vigem/bus_protocol.h"
#include "zcpad/vigem/client.h"
#include "zcpad/vigem/recording_bus.h"
#include "zcpad/zcpad.h"

namespace zcpad {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test starts from a freshly reset shared recording bus and ends by closing the library, then
// checks that no device handle, notification waiter or library object is still alive, so any open
// or teardown path that leaks fails every test that uses it.
class Zcpad : public ::testing::Test {
protected:
    RecordingBus& bus = recordingBus();
    void SetUp() override { bus.reset(); }
    void TearDown() override {
        zc_pad_close();
        EXPECT_EQ(bus.openDevices(), 0);
        EXPECT_EQ(bus.liveWaiters(), 0);
        EXPECT_EQ(liveVigemObjects(), 0);
    }
    std::vector<uint32_t> codes() {
        std::vector<uint32_t> out;
        for (const auto& s : bus.sent()) out.push_back(s.code);
        return out;
    }
};

// Asserting delivered() before the update places the notification request in the log ahead of the
// report; otherwise the notification thread could race the update and the order of the six
// requests would vary.
TEST_F(Zcpad, RequestsAreLaidOutAsTheBusReadsThem) {
    ASSERT_EQ(zc_pad_open(), 1);
    ASSERT_TRUE(bus.delivered());  // the notification request is on the bus
    EXPECT_EQ(zc_pad_update(0x5234, 0x56, 0x78, -32768, 32767, -1, 1), int32_t(VIGEM_ERROR_NONE));
    zc_pad_close();

    std::vector<RecordingBus::Sent> sent = bus.sent();
    ASSERT_EQ(sent.size(), 6u);
    struct Want {
        uint32_t code;
        Bytes in;
    };
    // Each request starts with its own byte length as a little-endian 32-bit word, then serial 1.
    // In the report, buttons 0x5234 give 0x34,0x52; -32768 gives 0x00,0x80; 32767 gives 0xFF,0x7F;
    // -1 gives 0xFF,0xFF; and 1 gives 0x01,0x00.
    std::vector<Want> want = {
        {0x2AA00C, {8, 0, 0, 0, 1, 0, 0, 0}},                                                     // version 1
        {0x2AA004, {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}},               // serial 1, X360
        {0x2AA010, {8, 0, 0, 0, 1, 0, 0, 0}},                                                     // ready?
        {0x2AE804, {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},                                        // vibration
        {0x2AA808, {20, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x52, 0x56, 0x78, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00}},
        {0x2AA008, {8, 0, 0, 0, 1, 0, 0, 0}},                                                     // unplug
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].code, want[i].code);
        EXPECT_EQ(sent[i].in, want[i].in);
        // With the default single interface, every request, including the unplug, goes to
        // devices[0].
        EXPECT_EQ(sent[i].device, bus.devices[0]);
    }
    EXPECT_EQ(bus.openDevices(), 0);
    EXPECT_EQ(bus.liveWaiters(), 0);
}

// The second open finds the controller already present and returns 1 without a second version
// check or plug-in, leaving one device handle and one waiter.
TEST_F(Zcpad, OpenTwiceMakesOneController) {
    EXPECT_EQ(zc_pad_open(), 1);
    EXPECT_EQ(zc_pad_open(), 1);
    EXPECT_EQ(bus.sentWithCode(bus::kPlugIn).size(), 1u);
    EXPECT_EQ(bus.sentWithCode(bus::kCheckVersion).size(), 1u);
    EXPECT_EQ(bus.openDevices(), 1);
    EXPECT_EQ(bus.liveWaiters(), 1);
}

// An interface that cannot be opened is never asked about the version, so zero checks are sent.
// Two interfaces that both refuse give one check each before -1. In every case, update then
// returns 0 and close sends nothing.
TEST_F(Zcpad, BusThatCannotBeReachedLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
        std::set<std::string> unopenable;
        bool versionAccepted;
        size_t versionChecks;
    } cases[] = {
        {"no bus installed", {}, {}, true, 0},
        {"bus present but not openable", {"a"}, {"a"}, true, 0},
        {"every bus refuses our version", {"a", "b"}, {}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.reset();
        bus.devices = c.devices;
        bus.unopenable = c.unopenable;
        bus.versionAccepted = c.versionAccepted;
        EXPECT_EQ(zc_pad_open(), -1);
        EXPECT_EQ(liveVigemObjects(), 0);
        EXPECT_EQ(bus.openDevices(), 0);
        EXPECT_EQ(bus.sentWithCode(bus::kCheckVersion).size(), c.versionChecks);
        EXPECT_EQ(zc_pad_update(1, 2, 3, 4, 5, 6, 7), 0);
        zc_pad_close();
        EXPECT_EQ(bus.sent().size(), c.versionChecks) << "nothing beyond the version checks reaches the bus";
        EXPECT_EQ(zc_pad_rumble(), 0);
    }
}

// An interface that fails to open is skipped, and the next one receives every request.
TEST_F(Zcpad, TheFirstInterfaceThatOpensAndAgreesIsUsed) {
    bus.devices = {"first", "second"};
    bus.unopenable = {"first"};
    EXPECT_EQ(zc_pad_open(), 1);
    for (const auto& s : bus.sent()) EXPECT_EQ(s.device, "second");
}

// With serials 1 and 2 taken, plug-in is sent for 1, 2 and 3, making three requests. Byte 4 of the
// report, the low byte of the serial word after the length, is then 3.
TEST_F(Zcpad, PlugInTakesTheFirstFreeSerial) {
    bus.takenSerials = {1, 2};
    ASSERT_EQ(zc_pad_open(), 1);
    zc_pad_update(0, 0, 0, 0, 0, 0, 0);
    auto reports = bus.sentWithCode(bus::kX360Report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].in[4], 3);
    EXPECT_EQ(bus.sentWithCode(bus::kPlugIn).size(), 3u);
}

// A refused plug-in means nothing is plugged in, so neither a notification registration nor an
// unplug is sent before open returns -2.
TEST_F(Zcpad, FailedPlugInGivesMinusTwoAndReleasesEverything) {
    bus.refuseAllPlugIns = true;
    EXPECT_EQ(zc_pad_open(), -2);
    EXPECT_EQ(liveVigemObjects(), 0);
    EXPECT_EQ(bus.openDevices(), 0);
    EXPECT_EQ(bus.liveWaiters(), 0);
    EXPECT_TRUE(bus.sentWithCode(bus::kX360Notification).empty());
    EXPECT_TRUE(bus.sentWithCode(bus::kUnplug).empty());
    EXPECT_EQ(zc_pad_update(1, 0, 0, 0, 0, 0, 0), 0);
    // Retried later, once the bus has room again.
    bus.refuseAllPlugIns = false;
    // Clearing refuseAllPlugIns lets the same process open successfully, showing the failed
    // attempt left no state that blocks a retry.
    EXPECT_EQ(zc_pad_open(), 1);
}

// The notification's first value goes to the large motor in bits 8-15 and the second to the small
// motor in bits 0-7: 200 = 0xC8 and 50 = 0x32 give 0xC832. Close clears the word, and a reopened
// controller reads 0 until it is notified.
TEST_F(Zcpad, VibrationReachesRumbleAndACloseStartsOver) {
    ASSERT_EQ(zc_pad_open(), 1);
    EXPECT_EQ(zc_pad_rumble(), 0);
    bus.notify(200, 50, 1);
    ASSERT_TRUE(bus.delivered());
    EXPECT_EQ(zc_pad_rumble(), 0xC832);
    bus.notify(0, 255);
    ASSERT_TRUE(bus.delivered());
    EXPECT_EQ(zc_pad_rumble(), 0x00FF);
    bus.notify(255, 0);
    ASSERT_TRUE(bus.delivered());
    EXPECT_EQ(zc_pad_rumble(), 0xFF00);

    zc_pad_close();
    EXPECT_EQ(zc_pad_rumble(), 0);
    ASSERT_EQ(zc_pad_open(), 1);
    EXPECT_EQ(zc_pad_rumble(), 0) << "the new controller has not been asked to vibrate";
    bus.notify(1, 2);
    ASSERT_TRUE(bus.delivered());
    EXPECT_EQ(zc_pad_rumble(), 0x0102);
}

// The third case passes values zero-extended from their widths: 0x8000 lands as bytes 0x00,0x80,
// the same as -32768. In the fourth, only low bits survive: 0x7FFE0001 gives buttons 0x0001, 0x1FF
// gives 0xFF, 0x300 gives 0, 0x12340000 and -65536 give 0, and 0x10005 gives 5.
TEST_F(Zcpad, ValuesPassUnchangedFromTheirLowBits) {
    ASSERT_EQ(zc_pad_open(), 1);
    struct Case {
        int32_t buttons, lt, rt, lx, ly, rx, ry;
        Bytes report;  // bytes 8.. of the request
    } cases[] = {
        {0, 0, 255, -32768, 32767, 32767, -32768, {0, 0, 0, 255, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80}},
        {0xFFFF, 255, 0, 32767, -32768, -32768, 32767, {0xFF, 0xFF, 255, 0, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x80, 0xFF, 0x7F}},
        // As the host passes them: each value zero-extended from its own width.
        {0xF00F, 0x80, 0x7F, 0x8000, 0xFFFF, 0x0001, 0x7FFF, {0x0F, 0xF0, 0x80, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0x7F}},
        // Bits above a field's width are not the field's.
        {0x7FFE0001, 0x1FF, 0x300, 0x12340000, -65536, 0x10005, 0, {0x01, 0x00, 0xFF, 0x00, 0, 0, 0, 0, 0x05, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zc_pad_update(c.buttons, c.lt, c.rt, c.lx, c.ly, c.rx, c.ry), int32_t(VIGEM_ERROR_NONE));
        // back() picks this case's report, and offset 8 skips the length and serial words.
        Bytes got = bus.sentWithCode(bus::kX360Report).back().in;
        EXPECT_EQ(Bytes(got.begin() + 8, got.end()), c.report);
    }
}

// Without open, update, close and rumble all work on no controller, and the bus log stays empty.
TEST_F(Zcpad, UpdateWithoutControllerDoesNothing) {
    EXPECT_EQ(zc_pad_update(1, 2, 3, 4, 5, 6, 7), 0);
    zc_pad_close();
    EXPECT_TRUE(bus.sent().empty());
    EXPECT_EQ(zc_pad_rumble(), 0);
}

// Every way a controller goes away stops and joins its notification thread before the target,
// the client or the device are released; the sanitizers watch the thread.
TEST_F(Zcpad, NotificationThreadEndsBeforeItsObjectsGo) {
    // The unplug count is 1 only where the target is removed or freed while the client is still
    // connected. After a disconnect, or when the client is freed first, no unplug is sent, yet the
    // thread and every object must still be gone.
    struct Case {
        const char* name;
        void (*teardown)(VigemClient*, VigemTarget*);
        size_t unplugs;
    } cases[] = {
        {"remove, free, disconnect",
         [](VigemClient* c, VigemTarget* t) {
             vigem_target_remove(c, t);
             vigem_target_free(t);
             vigem_disconnect(c);
             vigem_free(c);
         },
         1},
        {"free while plugged in",
         [](VigemClient* c, VigemTarget* t) {
             vigem_target_free(t);
             vigem_free(c);
         },
         1},
        {"disconnect while plugged in",
         [](VigemClient* c, VigemTarget* t) {
             vigem_disconnect(c);
             vigem_target_free(t);
             vigem_free(c);
         },
         0},
        {"client freed first",
         [](VigemClient* c, VigemTarget* t) {
             vigem_free(c);
             vigem_target_free(t);
         },
         0},
    };
    // The callback is a captureless lambda converted to a plain function pointer, so it cannot
    // capture a local counter; the counter is static instead.
    static std::atomic<int> calls{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.reset();
        VigemClient* client = vigem_alloc();
        ASSERT_EQ(vigem_connect(client), VIGEM_ERROR_NONE);
        // A second connect and a second registration are refused with their own error codes, not
        // repeated.
        EXPECT_EQ(vigem_connect(client), VIGEM_ERROR_ALREADY_CONNECTED);
        VigemTarget* target = vigem_target_x360_alloc();
        ASSERT_EQ(vigem_target_add(client, target), VIGEM_ERROR_NONE);
        auto cb = [](VigemClient*, VigemTarget*, uint8_t, uint8_t, uint8_t, void*) { calls++; };
        ASSERT_EQ(vigem_target_x360_register_notification(client, target, cb, nullptr), VIGEM_ERROR_NONE);
        EXPECT_EQ(vigem_target_x360_register_notification(client, target, cb, nullptr),
                  VIGEM_ERROR_CALLBACK_ALREADY_REGISTERED);
        calls = 0;
        bus.notify(9, 9);
        ASSERT_TRUE(bus.delivered());
        EXPECT_EQ(calls.load(), 1);
        c.teardown(client, target);
        // After teardown, no wait may still be outstanding on the bus, which holds only if the
        // notification thread was stopped and joined.
        EXPECT_EQ(bus.liveWaiters(), 0);
        EXPECT_EQ(bus.waitsInProgress(), 0);
        EXPECT_EQ(bus.openDevices(), 0);
        EXPECT_EQ(liveVigemObjects(), 0);
        EXPECT_EQ(bus.sentWithCode(bus::kUnplug).size(), c.unplugs);
    }
}

// When the bus drops the notification wait, open still returns 1 and updates still succeed, and
// the vibration word stays 0.
TEST_F(Zcpad, ABusThatDropsTheWaitEndsTheThreadQuietly) {
    bus.refuseWaits = true;
    ASSERT_EQ(zc_pad_open(), 1);
    EXPECT_EQ(zc_pad_update(1, 0, 0, 0, 0, 0, 0), int32_t(VIGEM_ERROR_NONE));
    zc_pad_close();
    EXPECT_EQ(zc_pad_rumble(), 0);
}

// Notifications keep arriving from another thread while the controller is opened and closed 50
// times. A reading of 0 after each close requires that a notification racing the close cannot set
// the word after it is reset. The uint8_t v wraps from 255 to 0.
TEST_F(Zcpad, OpenAndCloseWhileAGameKeepsVibrating) {
    std::atomic<bool> stop{false};
    std::thread game([&] {
        for (uint8_t v = 1; !stop; ++v) {
            bus.notify(v, v);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(zc_pad_open(), 1);
        zc_pad_update(i, 0, 0, 0, 0, 0, 0);
        (void)zc_pad_rumble();
        zc_pad_close();
        EXPECT_EQ(zc_pad_rumble(), 0);
    }
    stop = true;
    game.join();
}

}  // namespace
}  // namespace zcpad
