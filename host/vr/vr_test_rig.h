// Shared pieces of the VR bridge tests: a server on a free port, a stand-in driver client that
// speaks the link format, and a viewer writer that records what it is given.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/net.h"
#include "host/vr/driver_link.h"
#include "host/vr/vr_state.h"

namespace zc::test {

inline bool waitUntil(const std::function<bool()>& pred, Millis limit = Millis(5000)) {
    MonoTime end = monoNow() + limit;
    while (!pred()) {
        if (monoNow() > end) return false;
        sleepMs(5);
    }
    return true;
}

// A viewer's writer that keeps every message. Copies of the writer share what it keeps, so one
// left behind in VRState after a test never points at a finished test's stack.
class Sink {
public:
    Writer writer() {
        return [s = s_](const Bytes& m) {
            std::lock_guard<std::mutex> g(s->m);
            s->msgs.push_back(m);
            s->cv.notify_all();
            return true;
        };
    }
    // The next message, or an empty one when none comes in time.
    Bytes next(Millis limit = Millis(3000)) {
        std::unique_lock<std::mutex> g(s_->m);
        if (!s_->cv.wait_for(g, limit, [&] { return !s_->msgs.empty(); })) return {};
        Bytes m = std::move(s_->msgs.front());
        s_->msgs.pop_front();
        return m;
    }
    size_t pending() {
        std::lock_guard<std::mutex> g(s_->m);
        return s_->msgs.size();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Bytes> msgs;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline Bytes infoMsg(const std::string& text) { return *frameMessage('I', text.data(), text.size()); }

// The driver's side of the link.
struct FakeDriver {
    TcpConn conn;
    explicit FakeDriver(uint16_t port) { conn = TcpConn::connect("127.0.0.1", port, Millis(2000)); }
    bool send(uint8_t type, const Bytes& payload) {
        return conn.writeAll(frameMessage(type, payload.data(), payload.size())->data(), payload.size() + 5,
                             Millis(5000));
    }
    // One message from the host; type 0 when none came in time or the host closed.
    std::pair<uint8_t, Bytes> recv(Millis limit = Millis(3000)) {
        uint8_t h[5];
        if (!conn.readExactly(h, 5, limit)) return {0, {}};
        Bytes b(getU32(h + 1));
        if (!b.empty() && !conn.readExactly(b.data(), b.size(), limit)) return {0, {}};
        return {h[0], b};
    }
    // True when the host closed the connection.
    bool closedByHost(Millis limit = Millis(3000)) {
        uint8_t b;
        return conn.readSome(&b, 1, limit) == 0 && !conn.timedOut();
    }
};

// A driver-link server on a free port; every test starts from VR off with no driver.
class VrLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        VRState.resetRequest();
        resetVRInputLog();
        ASSERT_TRUE(server.start("127.0.0.1", 0));
    }
    void TearDown() override {
        server.stop();
        ASSERT_TRUE(waitUntil([] { return !vrDriverConnected(); }));
        VRState.resetRequest();
    }
    // A driver that the host has taken as its current one.
    std::unique_ptr<FakeDriver> connectDriver() {
        std::shared_ptr<DriverConn> before;
        {
            std::lock_guard<std::mutex> g(VRState.lock);
            before = VRState.driverConn;
        }
        auto d = std::make_unique<FakeDriver>(server.port());
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> g(VRState.lock);
            return VRState.driverConn && VRState.driverConn != before;
        }));
        return d;
    }
    void setOwner(VrFlag flag, Writer w, bool enabled = true, Bytes cfg = {}) {
        std::lock_guard<std::mutex> g(VRState.lock);
        VRState.owner = flag;
        VRState.ownerWriter = std::move(w);
        VRState.hasOwner = true;
        VRState.enabled = enabled;
        VRState.enableCfg = std::move(cfg);
    }

    VrServer server;
};

}  // namespace zc::test
