// Connections to the X display for the Linux host's backends. Each backend keeps its own
// connection and uses it from one thread at a time (the grab from the capture task, the
// clipboard's owner from its own thread); Xlib is still put into its thread-safe mode before
// the first connection, because several connections live in one process.
#pragma once
#include <X11/Xlib.h>

#include <memory>
#include <mutex>

namespace zc::x11 {

namespace detail {
// The last protocol error seen on this thread; 0 when none since the last ErrorTrap began.
inline thread_local int t_lastError = 0;

// Xlib's default handler ends the process on any protocol error; a backend instead sees the
// error through ErrorTrap and degrades. Errors are reported on the thread that reads the reply.
inline int recordError(Display*, XErrorEvent* e) {
    t_lastError = e->error_code;
    return 0;
}
}  // namespace detail

// Opens a connection to $DISPLAY, or returns null when there is none.
inline Display* openDisplay() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(detail::recordError);
    });
    return XOpenDisplay(nullptr);
}

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Whether the requests sent while it lives failed. failed() waits for the server's answers.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : d_(d) {
        XSync(d_, False);
        detail::t_lastError = 0;
    }
    bool failed() {
        XSync(d_, False);
        return detail::t_lastError != 0;
    }
    int code() const { return detail::t_lastError; }

private:
    Display* d_;
};

}  // namespace zc::x11
