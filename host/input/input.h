// What a viewer does to the PC's pointer and keyboard. Every operation is fire-and-forget:
// nothing is answered, and an injection the system refuses is lost silently.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/picture/monitors.h"

namespace zc {

// The keyboard form of the system's input record, field for field (40 bytes on the target).
struct KbInput {
    uint32_t Type = 1;   // keyboard
    uint16_t VK = 0;
    uint16_t Scan = 0;   // for Unicode input: the UTF-16 code unit
    uint32_t Flag = 0;
    uint32_t Time = 0;
    uint64_t Extra = 0;
    bool operator==(const KbInput&) const = default;
};

inline constexpr uint32_t kMouseLeftDown = 0x0002, kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008, kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020, kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;

// The system's input injection calls, one method each. Results are not reported: the host
// never checks them.
class InputSink {
public:
    virtual ~InputSink() = default;
    // Moves the pointer to an absolute virtual-desktop position (the system keeps it on the desktop).
    virtual void setCursorPos(int32_t x, int32_t y) = 0;
    // A mouse event at the pointer's current position: flags, no movement, and the wheel data.
    virtual void mouseEvent(uint32_t flags, int32_t data) = 0;
    // A key event for an 8-bit virtual key, scan code 0.
    virtual void keybdEvent(uint8_t vk, uint32_t flags) = 0;
    // One keyboard record handed to the system on its own.
    virtual void sendInput(const KbInput& in) = 0;
};

// The process's injection backend: the system's on Windows; native builds drive no desktop,
// so there it drops everything.
InputSink& systemInput();

struct CursorPos {
    int32_t x = 0, y = 0;
    bool operator==(const CursorPos&) const = default;
};

// Where fractions (x, y) of an area put the pointer: left + trunc(x * float(width)), and the
// same for y, in float arithmetic. Nothing is clamped, except that a result beyond the 32-bit
// range saturates (the system would pin it to the desktop's edge anyway). Empty when x or y is
// not a finite number: such a position means nothing, and the message is dropped.
std::optional<CursorPos> pointerTarget(const ScreenArea& area, float x, float y);

// The mouse_event flags for a button code (0 left, 1 right, 2 middle; 0 for any other code).
uint32_t buttonFlags(uint8_t button, bool down);

// The operations behind the viewer's 'M', 'B', 'W', 'K' and 'T' messages, on a given backend.
// `monitor` is a monitor index; 200 is the whole virtual desktop and an index without a
// monitor means monitor 0.
void moveMouse(InputSink& sink, int64_t monitor, float x, float y);
void mouseButton(InputSink& sink, uint8_t button, bool down);
void wheelEvent(InputSink& sink, int16_t delta);
void keyEvent(InputSink& sink, uint16_t vk, bool down);
void typeText(InputSink& sink, std::string_view utf8);

// The same on the process's backend; these are what the viewer's reader calls.
void moveMouse(int64_t monitor, float x, float y);
void mouseButton(uint8_t button, bool down);
void wheelEvent(int16_t delta);
void keyEvent(uint16_t vk, bool down);
void typeText(std::string_view utf8);

}  // namespace zc
