// The viewer's input in a Wayland session. A Wayland desktop takes injected input in one of two
// ways: through the remote-desktop portal (GNOME, KDE), whose session belongs to the screen
// capture, or through the compositor's own virtual pointer and keyboard (wlroots compositors).
// Both speak in Linux terms (evdev key and button codes, X keysyms), so the Windows-shaped calls
// of InputSink are translated here once; the parts that need no Wayland library live in this
// header so they are tested without a compositor.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/input/input.h"
#include "host/input/remote_desktop.h"

namespace zc {

inline constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113,
                         kBtnExtra = 0x114;

// The button presses and releases a mouse event's flags carry, as evdev codes, handed to
// `button(code, down)` in a fixed order; for the side buttons `data` names which (bit 0 the
// first, bit 1 the second).
template <class Button>
void mouseButtons(uint32_t flags, int32_t data, Button&& button) {
    constexpr uint32_t kXDown = 0x0080, kXUp = 0x0100;
    if (flags & kMouseLeftDown) button(kBtnLeft, true);
    if (flags & kMouseLeftUp) button(kBtnLeft, false);
    if (flags & kMouseRightDown) button(kBtnRight, true);
    if (flags & kMouseRightUp) button(kBtnRight, false);
    if (flags & kMouseMiddleDown) button(kBtnMiddle, true);
    if (flags & kMouseMiddleUp) button(kBtnMiddle, false);
    if (flags & kXDown) {
        if (data & 1) button(kBtnSide, true);
        if (data & 2) button(kBtnExtra, true);
    }
    if (flags & kXUp) {
        if (data & 1) button(kBtnSide, false);
        if (data & 2) button(kBtnExtra, false);
    }
}

// What a virtual key means on Linux: the evdev key of a US keyboard that carries it and the
// keysyms of that key's first two levels (0 where it has none). `character` marks keys whose
// meaning is the character they type (letters, digits, punctuation): a desktop that takes
// keysyms types those by meaning, so the user's own layout cannot turn them into another
// character; every other key (modifiers, arrows, F keys, Enter) is the same key on any layout.
struct VkKey {
    uint32_t evdev = 0;
    uint32_t sym = 0, shifted = 0;
    bool character = false;
};
// Empty for a virtual key with no Linux meaning.
std::optional<VkKey> vkKey(uint8_t vk);

// The keysym that types `cp`; the control characters X names are typed as those keys (a line
// feed is Linefeed, not Return), as on X11.
uint32_t keysymOfChar(char32_t cp);

// Every evdev key the virtual-key table uses, with its keysyms, in evdev order.
std::vector<VkKey> usKeys();

// The pointer move to make for a virtual-desktop position: the monitor that holds it (the first
// when none does), and the position in that monitor's pixels, kept on it.
struct MonitorPoint {
    ScreenArea area;
    int32_t x = 0, y = 0;
};
MonitorPoint monitorPoint(int32_t x, int32_t y);

// Mouse wheel data of 120 per notch, turned into whole steps. What is left over waits for the
// next turn in the same direction; a turn the other way starts afresh.
class WheelSteps {
public:
    int32_t add(int32_t delta);

private:
    int32_t rest_ = 0;
};

// UTF-16 units of the text records, put back together into characters: a character is whole at
// its (last) unit. An unpaired surrogate is U+FFFD.
class Utf16Joiner {
public:
    // The characters complete after `unit` (none, one, or a lost high surrogate and one more).
    std::vector<char32_t> add(uint16_t unit);

private:
    uint16_t high_ = 0;
};

// The keyboard map the virtual keyboard is given: the US keys of the virtual-key table, plus
// keys lent to characters the table does not type plainly. The map is ours alone (the user's
// physical keyboard keeps its own), so a lent key carries the character on its only level.
class VirtualKeymap {
public:
    // `spareLimit` bounds the lent keys (tests use a small one); 0 means every free evdev key.
    explicit VirtualKeymap(size_t spareLimit = 0);
    // The key that types `keysym` with no modifier: a US key's first level, or a lent key (lent
    // now when it was not, taking the one lent longest ago and not `busy` when all are lent).
    // `changed` is set when the map's text changed and must be handed to the compositor again.
    // 0 when nothing can be lent.
    uint32_t keyFor(uint32_t keysym, bool& changed, uint32_t busy = 0);
    // The map in the XKB text format.
    std::string text() const;

private:
    std::vector<VkKey> base_;
    std::vector<uint32_t> spare_;                    // evdev keys free to lend
    std::map<uint32_t, uint32_t> lent_;              // evdev key -> keysym
    std::map<uint32_t, uint64_t> lastUse_;           // evdev key -> use counter
    uint64_t uses_ = 0;
};

// The modifier bits of a keymap the virtual keyboard describes (the XKB real modifiers in
// their fixed order).
inline constexpr uint32_t kModShift = 1, kModLock = 2, kModControl = 4, kModAlt = 8, kModNum = 16,
                          kModSuper = 64, kModLevel3 = 128;
// The modifier an evdev key holds down while pressed; 0 for other keys.
uint32_t modifierOf(uint32_t evdev);

// InputSink over a remote-desktop portal session. Positions are mapped onto the monitor that
// holds them (the stream), buttons and keys become evdev codes, text and character keys become
// keysyms. Without devices, or while the session does not offer a device, calls are dropped as
// the system drops refused input.
class PortalInput final : public InputSink {
public:
    // Points the sink at a session's devices, or at none. The devices must stay valid until
    // they are replaced here: this waits for a call in progress.
    void setDevices(RemoteDesktopDevices* devices);
    // Whether a session with at least one device is attached.
    bool active();

    void setCursorPos(int32_t x, int32_t y) override;
    void mouseEvent(uint32_t flags, int32_t data) override;
    void keybdEvent(uint8_t vk, uint32_t flags) override;
    void sendInput(const KbInput& in) override;

private:
    void key(uint8_t vk, bool down);
    void button(int32_t code, bool down);

    std::mutex m_;
    RemoteDesktopDevices* dev_ = nullptr;
    WheelSteps vertical_, horizontal_;
    Utf16Joiner joiner_;
    // What was pressed for a virtual key, so its release lets go of the same thing: a keysym
    // (sym true) or an evdev key.
    struct Pressed {
        bool sym = false;
        uint32_t code = 0;
    };
    std::map<uint8_t, Pressed> pressed_;
};

// The hook the Wayland screen's portal session fills once the user granted it pointer and
// keyboard (and clears, with null, before that session goes): from then on the Wayland input
// backend injects through it instead of the compositor's virtual devices.
void setPortalDevices(RemoteDesktopDevices* devices);

}  // namespace zc
