#include "host/input/input.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zc {
namespace {

// Records each system call as one line of text.
class RecordingInput final : public InputSink {
public:
    std::vector<std::string> calls;
    void setCursorPos(int32_t x, int32_t y) override {
        calls.push_back("pos " + std::to_string(x) + " " + std::to_string(y));
    }
    void mouseEvent(uint32_t flags, int32_t data) override {
        calls.push_back("mouse " + std::to_string(flags) + " " + std::to_string(data));
    }
    void keybdEvent(uint8_t vk, uint32_t flags) override {
        calls.push_back("key " + std::to_string(vk) + " " + std::to_string(flags));
    }
    void sendInput(const KbInput& in) override {
        inputs.push_back(in);
        calls.push_back("input");
    }
    std::vector<KbInput> inputs;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(Pointer, PositionsFollowTheMonitorListAndTheFloatArithmetic) {
    // Two monitors: a 1920x1080 primary and a 1280x1024 one to its left, higher up, so the
    // virtual desktop starts at (-1280, -200).
    setMonitorsForTest({Rect{0, 0, 1920, 1080}, Rect{-1280, -200, 0, 824}});
    const struct {
        const char* name;
        int64_t monitor;
        float x, y;
        std::optional<CursorPos> want;
    } cases[] = {
        {"monitor 0 centre", 0, 0.5f, 0.5f, CursorPos{960, 540}},
        {"monitor 1 centre", 1, 0.5f, 0.5f, CursorPos{-640, 312}},
        {"whole desktop centre from its corner", 200, 0.5f, 0.5f, CursorPos{-1280 + 1600, -200 + 640}},
        {"whole desktop origin", 200, 0.0f, 0.0f, CursorPos{-1280, -200}},
        {"index 7 means monitor 0", 7, 0.25f, 0.25f, CursorPos{480, 270}},
        {"negative index means monitor 0", -1, 0.0f, 0.0f, CursorPos{0, 0}},
        {"x = 1.0 is one past the last column", 0, 1.0f, 1.0f, CursorPos{1920, 1080}},
        {"x = -0.1 lands left, not clamped", 0, -0.1f, 0.0f, CursorPos{-192, 0}},
        {"truncation toward zero, negative", 1, -0.0001f, 0.0f, CursorPos{-1280, -200}},
        // 0.7f * 1080 is 755.99998... in double but rounds to 756.0 in float arithmetic.
        {"float product, not double", 0, 0.3f, 0.7f, CursorPos{576, 756}},
        {"huge finite saturates", 0, 3e38f, -3e38f, CursorPos{INT32_MAX, INT32_MIN}},
        {"NaN x dropped", 0, kNaN, 0.5f, std::nullopt},
        {"NaN y dropped", 200, 0.5f, kNaN, std::nullopt},
        {"infinity dropped", 0, kInf, 0.5f, std::nullopt},
        {"minus infinity dropped", 1, 0.5f, -kInf, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInput rec;
        moveMouse(rec, c.monitor, c.x, c.y);
        std::vector<std::string> want;
        if (c.want) want.push_back("pos " + std::to_string(c.want->x) + " " + std::to_string(c.want->y));
        EXPECT_EQ(rec.calls, want);
    }
}

TEST(Input, ButtonsWheelAndKeysMakeOneSystemCallEach) {
    RecordingInput rec;
    mouseButton(rec, 0, true);
    mouseButton(rec, 0, false);
    mouseButton(rec, 1, true);
    mouseButton(rec, 1, false);
    mouseButton(rec, 2, true);
    mouseButton(rec, 2, false);
    mouseButton(rec, 3, true);
    mouseButton(rec, 255, false);
    wheelEvent(rec, int16_t(0xFF88));
    wheelEvent(rec, 120);
    keyEvent(rec, 0x0141, true);
    keyEvent(rec, 0x0141, false);
    keyEvent(rec, 0xFFFF, true);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "mouse 2 0", "mouse 4 0", "mouse 8 0", "mouse 16 0", "mouse 32 0",
                             "mouse 64 0", "mouse 0 0", "mouse 0 0", "mouse 2048 -120",
                             "mouse 2048 120", "key 65 0", "key 65 2", "key 255 0"}));
}

TEST(Input, TextIsTypedAsUnicodeUnitsPressedAndReleased) {
    const struct {
        const char* name;
        std::string text;
        std::u16string units;
    } cases[] = {
        {"empty sends nothing", "", u""},
        {"line feed is a character", "a\nb", u"a\nb"},
        {"e-acute", "\xC3\xA9", u"\u00E9"},
        {"astral: high unit first", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"invalid byte", "x\xFFy", u"x\uFFFDy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInput rec;
        typeText(rec, c.text);
        std::vector<KbInput> want;
        for (char16_t u : c.units) {
            want.push_back(KbInput{1, 0, uint16_t(u), 0x0004, 0, 0});
            want.push_back(KbInput{1, 0, uint16_t(u), 0x0006, 0, 0});
        }
        EXPECT_EQ(rec.inputs, want);
        EXPECT_EQ(rec.calls.size(), want.size());
    }
}

}  // namespace
}  // namespace zc
