// The X11 capture behind the system's grabber (Linux host only).
#pragma once
#include <memory>

#include "host/picture/grab.h"

namespace zc {

// Capture attempts on a connection of their own to $DISPLAY, opened at the first attempt and
// kept (with its shared-memory segment) for the attempts that follow; call them from one
// thread. Method 0 copies through shared memory (MIT-SHM), method 1 over the connection; the
// pointer is drawn in with its hot spot on the pointer's position. Parts of the area outside
// the screen stay black.
GrabAttempt x11GrabAttempt();
inline constexpr int kX11GrabMethods = 2;

// The system's grabber of an X11 session, on a connection of its own: the
// attempts above, black pictures served, and the monitor list read again (refreshMonitors)
// before a grab whenever RandR reported a new layout since the last one. Call grab from one
// thread. `log` receives the capture status lines (the host log when null).
std::unique_ptr<Grabber> x11Grabber(std::function<void(std::string_view)> log = nullptr);

}  // namespace zc
