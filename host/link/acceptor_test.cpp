#include "host/link/acceptor.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/test_thread.h"
#include "host/link/test_rig.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// An accept that plays a script: a connection ('c'), a passing failure ('p') or the listener
// closed ('x'); after the script it reports the listener closed.
struct ScriptedAccept {
    std::deque<char> script;
    std::deque<test::LoopbackPair> pairs;  // keeps the viewers' ends open
    int calls = 0;
    TcpConn operator()(std::string* err, AcceptFault* fault) {
        calls++;
        char step = script.empty() ? 'x' : script.front();
        if (!script.empty()) script.pop_front();
        if (step == 'c') {
            pairs.emplace_back();
            return std::move(pairs.back().host);
        }
        *fault = step == 'p' ? AcceptFault::pause : AcceptFault::closed;
        *err = step == 'p' ? "accept: too many open files" : "listener closed";
        return TcpConn();
    }
};

TEST(Acceptor, PassingFailuresAreWaitedOutAndOnlyAClosedListenerEndsIt) {
    struct Case {
        const char* script;
        int served, calls;
        size_t logged;  // lines "viewer port: accept failed: ..."
    } cases[] = {
        {"ccx", 2, 3, 0},
        {"pcx", 1, 3, 1},
        {"pppcpcx", 2, 7, 2},  // one line per run of failures
        {"cxcc", 1, 2, 0},     // nothing is taken after the listener closed
        {"pppp", 0, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        test::LogCapture log;
        ScriptedAccept accept;
        accept.script.assign(c.script, c.script + std::strlen(c.script));
        int served = 0;
        acceptLoop(std::ref(accept), [&](TcpConn conn) { served += conn.valid(); }, 1ms);
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(accept.calls, c.calls);
        size_t logged = 0;
        for (const auto& l : log.lines()) {
            if (l == "viewer port: accept failed: accept: too many open files") logged++;
            else ADD_FAILURE() << "unexpected log line " << l;
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(Acceptor, ServesARealListenerUntilItIsClosed) {
    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    const uint16_t port = listener.port();
    std::atomic<int> served{0};
    test::ScopedThread loop(
        [&] {
            acceptLoop([&](std::string* err, AcceptFault* fault) { return listener.accept(err, fault); },
                       [&](TcpConn) { served++; });
        },
        [&] { listener.close(); });
    TcpConn a = TcpConn::connect("127.0.0.1", port, 2000ms);
    TcpConn b = TcpConn::connect("127.0.0.1", port, 2000ms);
    for (int i = 0; i < 500 && served < 2; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served, 2);
    loop.join();  // closes the listener: the loop ends
    EXPECT_FALSE(TcpConn::connect("127.0.0.1", port, 2000ms).valid());
}

}  // namespace
}  // namespace zc
