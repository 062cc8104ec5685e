#include "host/input/input.h"

#include <cmath>

#include "host/input/text.h"

namespace zc {

namespace {

// trunc(v) as a 32-bit integer; values beyond the range saturate instead of being undefined.
int64_t truncSaturated(float v) {
    float t = std::trunc(v);
    if (t >= 2147483648.0f) return INT32_MAX;
    if (t < -2147483648.0f) return INT32_MIN;
    return int64_t(t);
}

int32_t saturate32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

}  // namespace

std::optional<CursorPos> pointerTarget(const ScreenArea& area, float x, float y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    int64_t dx = truncSaturated(x * float(area.width));
    int64_t dy = truncSaturated(y * float(area.height));
    return CursorPos{saturate32(area.left + dx), saturate32(area.top + dy)};
}

uint32_t buttonFlags(uint8_t button, bool down) {
    switch (button) {
        case 0: return down ? kMouseLeftDown : kMouseLeftUp;
        case 1: return down ? kMouseRightDown : kMouseRightUp;
        case 2: return down ? kMouseMiddleDown : kMouseMiddleUp;
        default: return 0;
    }
}

void moveMouse(InputSink& sink, int64_t monitor, float x, float y) {
    if (auto p = pointerTarget(monitorRect(monitor), x, y)) sink.setCursorPos(p->x, p->y);
}

void mouseButton(InputSink& sink, uint8_t button, bool down) {
    // An unknown button still reaches the system, as a call without flags that does nothing.
    sink.mouseEvent(buttonFlags(button, down), 0);
}

void wheelEvent(InputSink& sink, int16_t delta) { sink.mouseEvent(kMouseWheel, delta); }

void keyEvent(InputSink& sink, uint16_t vk, bool down) {
    sink.keybdEvent(uint8_t(vk & 0xFF), down ? 0u : kKeyUp);
}

void typeText(InputSink& sink, std::string_view utf8) {
    // Each unit goes as its own press and release so that a line feed is the character, not
    // the Enter key, and astral characters arrive as their two surrogates in order.
    for (char16_t unit : utf8ToUtf16(utf8)) {
        KbInput in;
        in.Scan = unit;
        in.Flag = kKeyUnicode;
        sink.sendInput(in);
        in.Flag = kKeyUnicode | kKeyUp;
        sink.sendInput(in);
    }
}

void moveMouse(int64_t monitor, float x, float y) { moveMouse(systemInput(), monitor, x, y); }
void mouseButton(uint8_t button, bool down) { mouseButton(systemInput(), button, down); }
void wheelEvent(int16_t delta) { wheelEvent(systemInput(), delta); }
void keyEvent(uint16_t vk, bool down) { keyEvent(systemInput(), vk, down); }
void typeText(std::string_view utf8) { typeText(systemInput(), utf8); }

}  // namespace zc
