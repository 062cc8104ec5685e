// The Linux host's choice of input and clipboard backends from the session it runs in. In a
// Wayland session the X compatibility server reaches only the programs that use X, so input goes
// to the remote-desktop portal's devices once the screen's portal session attaches them, and to
// the compositor's virtual devices until then (or for good, on wlroots compositors).
#include "host/core/display_session.h"
#include "host/core/log.h"
#include "host/input/input_wayland.h"
#include "host/input/linux_backends.h"

namespace zc {

namespace {

class WaylandInput final : public InputSink {
public:
    void setCursorPos(int32_t x, int32_t y) override { pick().setCursorPos(x, y); }
    void mouseEvent(uint32_t flags, int32_t data) override { pick().mouseEvent(flags, data); }
    void keybdEvent(uint8_t vk, uint32_t flags) override { pick().keybdEvent(vk, flags); }
    void sendInput(const KbInput& in) override { pick().sendInput(in); }

    PortalInput portal;

private:
    InputSink& pick() { return portal.active() ? static_cast<InputSink&>(portal) : wlrootsInput(); }
};

WaylandInput& waylandInput() {
    static WaylandInput sink;
    return sink;
}

// A session that offers no way to the clipboard: nothing is ever read or placed.
class NoClipboard final : public Clipboard {
public:
    uint32_t sequence() override { return 1; }
    std::optional<std::u16string> readText() override { return std::nullopt; }
    bool writeText(std::u16string_view) override { return false; }
};

}  // namespace

void setPortalDevices(RemoteDesktopDevices* devices) {
    waylandInput().portal.setDevices(devices);
    logLine(devices ? "input: through the remote-desktop portal whenever its session has a pointer and keyboard"
                    : "input: the remote-desktop portal session has ended");
}

InputSink& systemInput() {
    static InputSink& sink = displaySession() == DisplaySession::wayland ? static_cast<InputSink&>(waylandInput())
                                                                         : x11Input();
    return sink;
}

Clipboard& systemClipboard() {
    static Clipboard& cb = [] () -> Clipboard& {
        if (displaySession() != DisplaySession::wayland) return x11Clipboard();
        if (Clipboard* wl = waylandClipboard()) return *wl;
        static NoClipboard none;
        logLine(waylandClipboardMissing());
        return none;
    }();
    return cb;
}

std::string clipboardNote() {
    if (displaySession() != DisplaySession::wayland) return "";
    return waylandClipboardMissing();
}

}  // namespace zc
