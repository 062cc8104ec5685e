// One viewer connection: the hello with PIN and app proof, the choice of stream kind, the send
// loop over the viewer's queues, the reader, the rumble poller and the teardown.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "base/net.h"
#include "host/link/hub.h"
#include "host/link/pairing.h"
#include "host/link/services.h"

namespace zc {

// Deadlines of a viewer connection (tests shorten them).
struct ViewerTimings {
    Millis hello{8000};    // the whole hello, app proof included
    Millis silence{15000}; // the reader drops a viewer that sends nothing this long
    Millis write{5000};    // one message to the viewer
    Millis rumble{40};     // gamepad rumble polling period
};

struct ViewerEnv {
    ViewerServices* services = nullptr;  // null: viewerServices()
    PinLockout* lockout = nullptr;       // null: pinLockout()
    ViewerTimings timings;
};

// The connection of one viewer after its hello. Writes go out one whole message at a time
// under the viewer's own lock. Once a write has failed the framing may be broken (part of a
// message could have gone out), so every later write fails too, and the connection is shut
// down both ways so that its reader ends as well.
class ViewerConn {
public:
    ViewerConn(TcpConn conn, Millis writeLimit) : conn_(std::move(conn)), limit_(writeLimit) {}
    bool write(const Bytes& msg);
    // Reads use the connection without the write lock; only the reader task reads.
    TcpConn& conn() { return conn_; }
    // Wakes a blocked reader or writer; the connection stays usable for nothing afterwards.
    void shutdown();
    void close();

private:
    std::mutex wlock_;
    TcpConn conn_;
    Millis limit_;
    bool broken_ = false;  // wlock_
};

// Serves one accepted connection until the viewer goes; always closes it before returning.
void handle(TcpConn conn);
void handle(TcpConn conn, const ViewerEnv& env);

// "ip:port", with the IP in brackets when it is IPv6.
std::string remoteAddress(const TcpConn& conn);

}  // namespace zc
