// The local control page and its JSON interface on 127.0.0.1:7430. The server holds nothing of
// its own: every reply is built from HostState and the figures WebDeps hands in at request time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/core/state.h"
#include "host/ui/peer_owner.h"

namespace httplib {
class Server;
}

namespace zc {

inline constexpr int kWebPort = 7430;

// What the web interface needs from the rest of the host. Every member has a default that is
// right for a host with no window, one monitor and no network; start-up fills in the real ones.
struct WebDeps {
    HostStateRecord* state = &HostState;
    // The port the Host header and the Origin header must name. Browsers send the port they
    // connected to, so this is the port the server listens on.
    int port = kWebPort;
    // Number of entries in the monitor list (never 0 on a real host).
    std::function<int()> monitorCount = [] { return 1; };
    // The capture status line; called under the HostState lock.
    std::function<std::string()> captureStatus = [] { return std::string("starting"); };
    // The bare name of the capture method in use ("X11 damage", "GDI", ...; empty while none
    // gives a picture); called under the HostState lock.
    std::function<std::string()> captureMethod = [] { return std::string(); };
    // Grabs per second the capture loop keeps now, and the grabs it has tried since start;
    // called under the HostState lock.
    std::function<double()> captureRate = [] { return 0.0; };
    std::function<uint64_t()> grabs = [] { return uint64_t(0); };
    // Called after a settings request was applied (without the HostState lock), so the capture
    // loop takes the new settings at once.
    std::function<void()> settingsApplied = [] {};
    // The PC's IPv4 addresses, sorted.
    std::function<std::vector<std::string>()> lanIPs = [] { return std::vector<std::string>{}; };
    // A fresh pairing PIN. Left empty, a "newpin" request keeps the PIN.
    std::function<std::string()> newPin;
    // Writes config.json; called with the HostState lock held.
    std::function<void()> save;  // empty: saveConfigLocked()
    // The page's own switch for starting the host with the session, where no native window
    // carries one: its label, the state in force now, and the change (answering the state in
    // force afterwards). Left empty, the state has no "autostart" and the page shows no switch.
    std::string autostartLabel;
    std::function<bool()> autostartOn;
    std::function<bool(bool)> setAutostart;
    // Brings the native window forward when it exists; nothing when it does not.
    std::function<void()> showWindow = [] {};
    // Called after a quit request's reply is on its way; the default ends the process 300 ms later.
    std::function<void()> quit = [] { quitSoon(); };
    // Who holds the other end of a request's connection: the system's answer by default.
    std::function<PeerOwner(const SocketEnd& peer, const SocketEnd& local)> peerOwner =
        [](const SocketEnd& peer, const SocketEnd& local) { return zc::peerOwner(peer, local); };
    // Shared by every server these deps serve, so a refused peer costs one log line a minute.
    std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();

    // Ends the process with status 0 after 300 ms, on a task of its own, without clean-up.
    static void quitSoon();
};

// Answers every path and every method: the page for all but the five named paths. A connection
// whose other end is not a program of the host's own account (or root) gets 403 with
// kOtherAccountReply on every request, before anything else is looked at. Requests
// naming another host in their Host header get 403 (a DNS-rebinding page could otherwise read
// the PIN and the preview), and so do "/api/settings" and "/api/quit" when a browser marks them
// as sent from another site.
void registerWebRoutes(httplib::Server& srv, const WebDeps& deps);

// Seams of serveWeb for tests: `prepare` sees each server before it binds, `listening` once it
// is bound and about to take connections.
struct WebServeHooks {
    std::function<void(httplib::Server&)> prepare;
    std::function<void(httplib::Server&)> listening;
};

// Serves the routes on 127.0.0.1:deps.port on the calling thread. When the server stops taking
// connections on its own (an accept failed), it listens again. Returns false when it cannot
// listen, true when a server was stopped.
bool serveWeb(const WebDeps& deps, const WebServeHooks& hooks = {});

// The control page: one self-contained HTML document.
const std::string& webPage();

}  // namespace zc
