// The viewer port's accept loop: every connection is handed on, passing failures are waited
// out, and only a closed listener ends it.
#pragma once
#include <functional>
#include <string>

#include "base/net.h"

namespace zc {

// One accept: a connection, or an invalid one with the error text and what it means.
using AcceptOne = std::function<TcpConn(std::string* err, AcceptFault* fault)>;

// Takes connections until accept reports the listener closed and hands each to `serve`. A
// passing failure is tried again after `pause`; the first of a run (until the next connection)
// is logged as "viewer port: accept failed: ..." so a shortage does not fill the log.
void acceptLoop(const AcceptOne& accept, const std::function<void(TcpConn)>& serve,
                Millis pause = Millis(100));

// The host's: accepts on `listener` and serves each viewer on a task "viewer".
void acceptViewers(TcpListener& listener);

}  // namespace zc
