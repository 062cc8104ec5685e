#include "host/input/input_wayland.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/picture/monitors.h"

namespace zc {
namespace {

// A portal session's devices that record each call as one line of text.
class FakeDevices final : public RemoteDesktopDevices {
public:
    bool pointer = true, keyboard = true;
    std::vector<std::string> calls;

    bool pointerAvailable() const override { return pointer; }
    bool keyboardAvailable() const override { return keyboard; }
    bool pointerMotionAbsolute(double x, double y) override {
        calls.push_back("move " + std::to_string(int(x)) + " " + std::to_string(int(y)));
        return pointer;
    }
    bool pointerButton(int32_t b, bool pressed) override {
        calls.push_back("button " + hex(uint32_t(b)) + (pressed ? " down" : " up"));
        return pointer;
    }
    bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override {
        calls.push_back("axis " + std::to_string(axis) + " " + std::to_string(steps));
        return pointer;
    }
    bool keyboardKeysym(uint32_t sym, bool pressed) override {
        calls.push_back("sym " + hex(sym) + (pressed ? " down" : " up"));
        return keyboard;
    }
    bool keyboardKeycode(int32_t key, bool pressed) override {
        calls.push_back("code " + std::to_string(key) + (pressed ? " down" : " up"));
        return keyboard;
    }
    static std::string hex(uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", unsigned(v));
        return buf;
    }
};

struct PortalFixture : ::testing::Test {
    FakeDevices dev;
    PortalInput sink;
    void SetUp() override { sink.setDevices(&dev); }
    void TearDown() override { sink.setDevices(nullptr); }
};

using Calls = std::vector<std::string>;

TEST_F(PortalFixture, VirtualKeysAreKeysymsWhenTheyTypeACharacterAndKeycodesOtherwise) {
    const struct {
        uint8_t vk;
        Calls want;
    } cases[] = {
        {'A', {"sym 0x61 down", "sym 0x61 up"}},                  // by meaning, whatever the layout
        {'Z', {"sym 0x7a down", "sym 0x7a up"}},
        {'7', {"sym 0x37 down", "sym 0x37 up"}},
        {0xBA, {"sym 0x3b down", "sym 0x3b up"}},                 // OEM_1: ';' on a US keyboard
        {0xDE, {"sym 0x27 down", "sym 0x27 up"}},                 // OEM_7: the apostrophe
        {0x10, {"code 42 down", "code 42 up"}},                   // Shift: left Shift
        {0xA3, {"code 97 down", "code 97 up"}},                   // right Control
        {0x12, {"code 56 down", "code 56 up"}},                   // Alt
        {0x5B, {"code 125 down", "code 125 up"}},                 // left Windows key: Super
        {0x0D, {"code 28 down", "code 28 up"}},                   // Enter
        {0x08, {"code 14 down", "code 14 up"}},                   // Backspace
        {0x20, {"code 57 down", "code 57 up"}},                   // space
        {0x25, {"code 105 down", "code 105 up"}},                 // left arrow
        {0x28, {"code 108 down", "code 108 up"}},                 // down arrow
        {0x2E, {"code 111 down", "code 111 up"}},                 // Delete
        {0x70, {"code 59 down", "code 59 up"}},                   // F1
        {0x7B, {"code 88 down", "code 88 up"}},                   // F12
        {0x87, {"code 194 down", "code 194 up"}},                 // F24
        {0x60, {"code 82 down", "code 82 up"}},                   // keypad 0
        {0xAD, {"code 113 down", "code 113 up"}},                 // volume mute
        {0xFF, {}},                                               // no meaning: nothing
        {0x07, {}},
    };
    for (const auto& c : cases) {
        dev.calls.clear();
        keyEvent(sink, c.vk, true);
        keyEvent(sink, c.vk, false);
        EXPECT_EQ(dev.calls, c.want) << "vk " << int(c.vk);
    }
}

TEST_F(PortalFixture, AReleaseWithoutAPressSendsNothing) {
    keyEvent(sink, 'A', false);
    keyEvent(sink, 0x10, false);
    EXPECT_TRUE(dev.calls.empty());
}

TEST_F(PortalFixture, TextIsTypedAsKeysymsOfWholeCharacters) {
    const struct {
        const char* text;
        Calls want;
    } cases[] = {
        {"a", {"sym 0x61 down", "sym 0x61 up"}},
        {"A", {"sym 0x41 down", "sym 0x41 up"}},
        {"\xc3\xa9", {"sym 0xe9 down", "sym 0xe9 up"}},                    // é: Latin-1 keysym
        {"\xe2\x82\xac", {"sym 0x10020ac down", "sym 0x10020ac up"}},      // €: Unicode keysym
        {"\xf0\x9f\x98\x80", {"sym 0x101f600 down", "sym 0x101f600 up"}},  // astral: one character
        {"a\nb", {"sym 0x61 down", "sym 0x61 up", "sym 0xff0a down", "sym 0xff0a up", "sym 0x62 down",
                  "sym 0x62 up"}},                                          // a line feed, not Enter
        {"\t", {"sym 0xff09 down", "sym 0xff09 up"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        dev.calls.clear();
        typeText(sink, c.text);
        EXPECT_EQ(dev.calls, c.want) << c.text;
    }
}

TEST_F(PortalFixture, ALoneSurrogateIsTheReplacementCharacter) {
    KbInput in;
    in.Flag = kKeyUnicode;
    in.Scan = 0xD83D;  // a high surrogate followed by a plain character
    sink.sendInput(in);
    in.Scan = 'x';
    sink.sendInput(in);
    EXPECT_EQ(dev.calls, (Calls{"sym 0x100fffd down", "sym 0x100fffd up", "sym 0x78 down", "sym 0x78 up"}));
}

TEST_F(PortalFixture, ButtonsAreEvdevCodes) {
    const struct {
        uint8_t button;
        Calls want;
    } cases[] = {
        {0, {"button 0x110 down", "button 0x110 up"}},
        {1, {"button 0x111 down", "button 0x111 up"}},
        {2, {"button 0x112 down", "button 0x112 up"}},
        {3, {}},
        {200, {}},
    };
    for (const auto& c : cases) {
        dev.calls.clear();
        mouseButton(sink, c.button, true);
        mouseButton(sink, c.button, false);
        EXPECT_EQ(dev.calls, c.want) << "button " << int(c.button);
    }
    dev.calls.clear();
    sink.mouseEvent(0x0080, 2);  // the second side button
    sink.mouseEvent(0x0100, 2);
    EXPECT_EQ(dev.calls, (Calls{"button 0x114 down", "button 0x114 up"}));
}

TEST_F(PortalFixture, WheelNotchesBecomeDiscreteStepsTowardsTheUserPositive) {
    const struct {
        std::vector<int16_t> deltas;
        Calls want;
    } cases[] = {
        {{120}, {"axis 0 -1"}},          // away from the user: up
        {{-240}, {"axis 0 2"}},          // two notches towards the user
        {{60, 60}, {"axis 0 -1"}},       // half notches add up
        {{60, -60, 60}, {}},             // a turn the other way starts afresh
        {{int16_t(0xFF88)}, {"axis 0 1"}},
        {{0}, {}},
    };
    for (const auto& c : cases) {
        PortalInput fresh;
        FakeDevices d;
        fresh.setDevices(&d);
        for (int16_t delta : c.deltas) wheelEvent(fresh, delta);
        EXPECT_EQ(d.calls, c.want);
        fresh.setDevices(nullptr);
    }
    sink.mouseEvent(0x1000, 240);  // the horizontal wheel, to the right
    EXPECT_EQ(dev.calls, (Calls{"axis 1 2"}));
}

TEST_F(PortalFixture, PositionsArePixelsOfTheMonitorThatHoldsThem) {
    // The stream's monitor at the origin and a second one left of it.
    setMonitorsForTest({Rect{0, 0, 2560, 1440}, Rect{-1920, 0, 0, 1080}});
    const struct {
        int64_t monitor;
        float x, y;
        std::string want;
    } cases[] = {
        {0, 0.5f, 0.5f, "move 1280 720"},
        {0, 0.0f, 0.0f, "move 0 0"},
        {0, 1.0f, 1.0f, "move 2559 1439"},    // one past the edge is pinned to it
        {0, -0.1f, 0.5f, "move 1664 720"},    // left of monitor 0 lies on monitor 1
        {0, 0.5f, 1.2f, "move 1280 1439"},    // below both: the first monitor's edge
        {1, 0.5f, 0.5f, "move 960 540"},      // in monitor 1's own pixels
        {7, 0.25f, 0.25f, "move 640 360"},    // an index without a monitor means monitor 0
        {200, 0.5f, 0.5f, "move 320 720"},    // the whole desktop's centre lies on monitor 0
    };
    for (const auto& c : cases) {
        dev.calls.clear();
        moveMouse(sink, c.monitor, c.x, c.y);
        EXPECT_EQ(dev.calls, Calls{c.want}) << c.monitor << " " << c.x << " " << c.y;
    }
    setMonitorsForTest({});
}

TEST_F(PortalFixture, NothingReachesDevicesTheSessionDoesNotOffer) {
    dev.pointer = false;
    moveMouse(sink, 0, 0.5f, 0.5f);
    mouseButton(sink, 0, true);
    wheelEvent(sink, 120);
    EXPECT_TRUE(dev.calls.empty());
    keyEvent(sink, 'A', true);
    EXPECT_EQ(dev.calls, (Calls{"sym 0x61 down"}));
    dev.keyboard = false;
    dev.calls.clear();
    keyEvent(sink, 'A', false);
    typeText(sink, "b");
    EXPECT_TRUE(dev.calls.empty());
    EXPECT_FALSE(sink.active());
    dev.keyboard = true;
    EXPECT_TRUE(sink.active());
    sink.setDevices(nullptr);
    EXPECT_FALSE(sink.active());
    keyEvent(sink, 'A', true);
    EXPECT_TRUE(dev.calls.empty());
}

TEST_F(PortalFixture, AViewerThatLeavesLetsGoOfWhatItHeld) {
    HeldInput held(sink);
    held.key(1, 0x10, true, true);     // Shift
    held.key(1, 'Q', true, true);
    held.button(1, 0, true, true);     // left button
    held.key(2, 0x11, true, true);     // another viewer's Control
    dev.calls.clear();
    held.viewerGone(1);
    Calls released = dev.calls;
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (Calls{"button 0x110 up", "code 42 up", "sym 0x71 up"}));
    dev.calls.clear();
    held.releaseAll();  // control went off
    EXPECT_EQ(dev.calls, (Calls{"code 29 up"}));
}

TEST(VirtualKeymapTest, CharactersOffTheUsKeysBorrowKeysAndTheOldestIsLentAgain) {
    VirtualKeymap map(2);
    bool changed = true;
    EXPECT_EQ(map.keyFor('a', changed), 30u);  // a US key's first level: no new map
    EXPECT_FALSE(changed);
    const uint32_t e = map.keyFor(0xe9, changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(e, 0u);
    EXPECT_EQ(map.keyFor(0xe9, changed), e);  // already lent
    EXPECT_FALSE(changed);
    const uint32_t euro = map.keyFor(0x10020ac, changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(euro, e);
    map.keyFor(0xe9, changed);                 // é used last: € is the oldest now
    EXPECT_EQ(map.keyFor('A', changed), euro);  // upper case has no plain US key
    EXPECT_TRUE(changed);
    EXPECT_EQ(map.keyFor(0x10000e8, changed, e), euro);  // é is busy, so the other one goes
    for (const VkKey& k : usKeys()) {
        EXPECT_NE(k.evdev, e);
        EXPECT_NE(k.evdev, euro);
    }
}

}  // namespace
}  // namespace zc
