// The device calls a Wayland desktop's remote-desktop portal takes (GNOME, KDE), as the input
// backend sees them. The portal session that owns them (the same one that shares the screen, so
// absolute positions can name its stream) lives with the screen capture; the input backend only
// speaks through this seam, so each side is tested without the other.
#pragma once
#include <cstdint>

namespace zc {

class RemoteDesktopDevices {
public:
    virtual ~RemoteDesktopDevices() = default;
    // Whether the session was granted a pointer and a keyboard and is still running. The calls
    // below return false while it is not (the user revoked it, the compositor went away).
    virtual bool pointerAvailable() const = 0;
    virtual bool keyboardAvailable() const = 0;
    // Moves the pointer to (x, y) in the shared monitor's pixels (the stream's own size).
    virtual bool pointerMotionAbsolute(double x, double y) = 0;
    // A Linux evdev button code (0x110 left, 0x111 right, 0x112 middle, ...), pressed or not.
    virtual bool pointerButton(int32_t evdevButton, bool pressed) = 0;
    // Wheel steps: axis 0 vertical (positive: towards the user, down), 1 horizontal (positive:
    // right).
    virtual bool pointerAxisDiscrete(uint32_t axis, int32_t steps) = 0;
    // An X keysym (any character of any layout reaches the desktop as itself), pressed or not.
    virtual bool keyboardKeysym(uint32_t keysym, bool pressed) = 0;
    // An evdev key code, for keys that must not depend on the layout (modifiers, arrows, F keys).
    virtual bool keyboardKeycode(int32_t evdevKey, bool pressed) = 0;
};

}  // namespace zc
