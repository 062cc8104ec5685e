#include "host/link/acceptor.h"

#include <memory>
#include <thread>

#include "host/core/log.h"
#include "host/core/safe.h"
#include "host/link/viewer.h"

namespace zc {

void acceptLoop(const AcceptOne& accept, const std::function<void(TcpConn)>& serve, Millis pause) {
    bool failing = false;
    for (;;) {
        std::string err;
        AcceptFault fault = AcceptFault::closed;
        TcpConn conn = accept(&err, &fault);
        if (conn.valid()) {
            failing = false;
            serve(std::move(conn));
            continue;
        }
        if (fault != AcceptFault::pause) return;  // the listener is closed: no viewer can come
        // A client that reset before it was taken, a moment without descriptors or buffers:
        // the next accept may well work, and the host must not stop taking viewers for it.
        if (!failing) logf("viewer port: accept failed: {}", err);
        failing = true;
        std::this_thread::sleep_for(pause);
    }
}

void acceptViewers(TcpListener& listener) {
    acceptLoop([&listener](std::string* err, AcceptFault* fault) { return listener.accept(err, fault); },
               [](TcpConn conn) {
                   auto shared = std::make_shared<TcpConn>(std::move(conn));
                   goSafe("viewer", [shared] { handle(std::move(*shared)); });
               });
}

}  // namespace zc
