#include "host/core/display_session.h"

#include "base/files.h"

namespace zc {

DisplaySession displaySession(const std::function<std::string(const std::string&)>& env) {
    if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty()) return DisplaySession::wayland;
    return DisplaySession::x11;
}

DisplaySession displaySession() {
    return displaySession([](const std::string& name) { return getEnv(name); });
}

std::string sessionNote(DisplaySession s) {
    // The dialog comes from the desktop, not from us: the user should know to expect it.
    return s == DisplaySession::wayland ? kWaylandSessionText : "";
}

}  // namespace zc
