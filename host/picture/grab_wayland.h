// The Linux host's screen in a Wayland session: the desktop's screen-sharing portal grants a
// monitor's PipeWire stream (asking the user once; its answer is kept as a restore token), and
// the stream's frames and their damage become the grabber's pictures.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/input/remote_desktop.h"
#include "host/picture/grab.h"

namespace zc {

struct WaylandScreenHooks {
    // The restore token kept from the last grant ("" when none) and the place to keep a new one.
    std::function<std::string()> loadToken;
    std::function<void(const std::string&)> saveToken;
    // The host log (the host's own when null).
    std::function<void(std::string_view)> log;
};

// Asks the portal at once, on a thread of its own, and again with a growing pause after a
// failure or after the stream ended (the user revoked sharing, the compositor or the portal went
// away); a refusal in the dialog is not asked again until the next start. Meanwhile grab gives
// the newest picture it has (or an error before the first one), and the capture status says what
// goes on, including when the user must answer the dialog on the PC. It tracks damage: the
// stream's own damage reports when it sends them, whole frames otherwise. The device calls of the
// portal session (null-safe through `devices()`) work while the session has them.
class WaylandGrabber : public Grabber {
public:
    ~WaylandGrabber() override = default;
    // The session's pointer and keyboard (never null; their calls fail while the session has none).
    virtual RemoteDesktopDevices& devices() = 0;
};

std::unique_ptr<WaylandGrabber> waylandGrabber(WaylandScreenHooks hooks);

// What the capture status says while the portal's dialog waits for the user on the PC.
inline constexpr const char* kPortalDialogText =
    "waiting for you on the PC: allow screen sharing for Zephyrcast in the dialog (asked once)";
inline constexpr const char* kPortalCapturingText = "capturing through the screen-sharing portal";

// The remote-desktop devices of the host's screen-sharing session: null unless this is a Wayland
// session (the input backend then asks availability through the devices themselves).
RemoteDesktopDevices* portalDevices();

}  // namespace zc
