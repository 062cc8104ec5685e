// The kind of desktop session the Linux host was started in. It is decided in this one place, so
// that the picture and input backends that suit the session can be chosen from it.
#pragma once
#include <functional>
#include <string>

namespace zc {

enum class DisplaySession {
    x11,      // an X server of its own: grabs and injected input reach the whole desktop
    wayland,  // a Wayland compositor; DISPLAY, if set, is its X compatibility server
};

// What the session's environment says: Wayland when XDG_SESSION_TYPE is "wayland" or
// WAYLAND_DISPLAY is set (a session manager sets one or the other; some set only the second),
// X11 otherwise. `env` reads a variable, empty when unset.
DisplaySession displaySession(const std::function<std::string(const std::string&)>& env);

// The same from this process's environment.
DisplaySession displaySession();

// What the host says at start in a Wayland session: the screen goes through the desktop's
// screen-sharing portal, which asks the user once.
inline constexpr const char* kWaylandSessionText =
    "This is a Wayland session: the screen is shared through the desktop's screen-sharing portal; "
    "the first time, the PC shows a dialog asking to allow it (and which screen), and the answer is kept";

// The line to say at start for `s`; empty when there is nothing to say.
std::string sessionNote(DisplaySession s);

}  // namespace zc
