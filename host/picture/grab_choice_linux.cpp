// The Linux host's screen backend, chosen once from the kind of session it was started in.
#include <mutex>

#include "host/core/config.h"
#include "host/core/display_session.h"
#include "host/core/state.h"
#include "host/picture/grab_wayland.h"
#include "host/picture/grab_x11.h"

namespace zc {

namespace {

WaylandScreenHooks hostHooks() {
    WaylandScreenHooks h;
    h.loadToken = [] {
        std::lock_guard<std::mutex> g(HostState.lock);
        return HostState.screenRestoreToken;
    };
    h.saveToken = [](const std::string& token) {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.screenRestoreToken = token;
        saveConfigLocked();
    };
    return h;
}

// Made on first use (the capture task's first grab, or the input backend asking for the devices),
// so the portal is asked only once the settings, and with them the restore token, are loaded.
WaylandGrabber& waylandScreen() {
    static std::unique_ptr<WaylandGrabber> g = waylandGrabber(hostHooks());
    return *g;
}

}  // namespace

Grabber& systemGrabber() {
    if (displaySession() == DisplaySession::wayland) return waylandScreen();
    static std::unique_ptr<Grabber> x11 = x11Grabber();
    return *x11;
}

RemoteDesktopDevices* portalDevices() {
    if (displaySession() != DisplaySession::wayland) return nullptr;
    return &waylandScreen().devices();
}

}  // namespace zc
