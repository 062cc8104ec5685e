// The Linux host's entry point, for X11 desktop sessions. Besides the host's own arguments it
// answers "--show" (open the running host's page, as a second start does) and "--help".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/core/display_session.h"
#include "host/core/log.h"
#include "host/core/platform.h"
#include "host/core/startup.h"
#include "host/input/input_wayland.h"
#include "host/input/linux_backends.h"
#include "host/picture/grab_wayland.h"
#include "host/run.h"

// Last: its macros (Success, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace {

constexpr const char* kHelp =
    "Usage: zephyrcast-host [--background] [PIN]\n"
    "       zephyrcast-host --show | --quit | --help\n"
    "\n"
    "Streams this X11 desktop to the Zephyrcast viewer app on a headset, which pairs with the\n"
    "six-character PIN and then drives this desktop's mouse, keyboard and clipboard.\n"
    "The control page http://127.0.0.1:7430/ shows the PIN, the addresses and the settings;\n"
    "it answers programs of this user (and root) only.\n"
    "\n"
    "  --background  start without opening the control page in a browser\n"
    "  PIN           any six-character argument becomes the pairing PIN\n"
    "  --show        open the running host's control page\n"
    "  --quit        end the running host\n"
    "  --help        print this text\n"
    "\n"
    "Only one host runs per user: a second start opens the running host's page and ends.\n"
    "Settings and PIN: $XDG_CONFIG_HOME/zephyrcast/config.json (~/.config/zephyrcast).\n"
    "Logs: $XDG_STATE_HOME/zephyrcast/host.log (~/.local/state/zephyrcast).\n"
    "Ports: viewers 7420/tcp, discovery 7421/udp, control page 127.0.0.1:7430.\n";

// 0 when a running host answered as a host does.
int showRunningHost() {
    const zc::ShowOutcome o = zc::showRunningHost();
    if (o == zc::ShowOutcome::shown) return 0;
    std::fputs(("zephyrcast-host: " + zc::showText(o) + "\n").c_str(), stderr);
    return 1;
}

// The X server has gone: the session was logged out of, or the server ended. Every backend's
// connection meets this at its next request, on whichever thread made it, and Xlib would call
// exit() there when this returns: static destructors would then run on a backend's own thread
// (joining it from itself) and the exit hooks would not. So the first thread to get here ends
// the host the way a stop does, and any other one waits for that. Status 0: there is nothing
// to restart into, so the service manager must not try.
int onDisplayGone(Display*) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) ::pause();
    zc::logLine("the X display has gone (the session ended): ending the host");
    zc::hostExit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // A viewer that goes away mid-write is an error of that write, never the end of the host.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--show") return showRunningHost();
    }
    // A session that ends, or a stop of the service, still gives the sound server back what
    // the host made there.
    zc::endOnSignals();
    // Before any connection exists, and the thread-safe mode first, as Xlib asks.
    XInitThreads();
    XSetIOErrorHandler(onDisplayGone);
    zc::HostSystem sys{"linux", false, "Start on login"};
    sys.sessionNote = zc::sessionNote(zc::displaySession());
    sys.pageNote = zc::clipboardNote();
    // The screen's portal session carries the input too wherever it was granted a pointer and
    // keyboard; until then, and on desktops whose portal has none, the compositor's virtual
    // devices take it.
    sys.beforeCapture = [] {
        if (zc::RemoteDesktopDevices* devices = zc::portalDevices()) zc::setPortalDevices(devices);
    };
    return zc::run(args, sys);
}
