// Shared pieces of the viewer link's tests: a captured host log, loopback connection pairs,
// a viewer served by handle() on its own thread, and services that record what they are asked.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "host/core/log.h"
#include "host/core/state.h"
#include "host/core/test_support.h"
#include "host/link/viewer.h"

namespace zc::test {

// Points the host log at a private folder and hands back its lines without their time stamps.
class LogCapture {
public:
    LogCapture() { openLog(dir_.path()); }
    ~LogCapture() { closeLog(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir_.file("host.log")));
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 27 ? l.substr(27) : "");
        return out;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    size_t count() const { return lines().size(); }

private:
    TempDir dir_;
};

// A connected pair over 127.0.0.1: `peer` is the viewer's end, `host` the accepted one.
struct LoopbackPair {
    TcpConn peer, host;
    LoopbackPair() {
        TcpListener l = TcpListener::listen("127.0.0.1", 0);
        peer = TcpConn::connect("127.0.0.1", l.port(), Millis(2000));
        host = l.accept();
    }
};

// The viewer's side of a connection served by handle() on a thread of its own.
class Viewer {
public:
    explicit Viewer(const ViewerEnv& env) {
        LoopbackPair p;
        conn = std::move(p.peer);
        address = remoteAddress(p.host);
        thread_ = std::thread([h = std::make_shared<TcpConn>(std::move(p.host)), env]() mutable {
            handle(std::move(*h), env);
        });
    }
    ~Viewer() {
        conn.close();
        join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool send(const Bytes& b) { return conn.writeAll(b.data(), b.size(), Millis(2000)); }
    Bytes read(size_t n, Millis limit = Millis(3000)) {
        Bytes b(n);
        if (!conn.readExactly(b.data(), n, limit)) b.clear();
        return b;
    }
    // One framed host message; type 0 when none came.
    std::pair<uint8_t, Bytes> frame(Millis limit = Millis(3000)) {
        Bytes head = read(5, limit);
        if (head.size() != 5) return {0, {}};
        uint32_t n = getU32(head.data() + 1);
        Bytes body = n ? read(n, limit) : Bytes{};
        return {head[0], body};
    }
    // True when the host closed the connection without sending anything more.
    bool closedByHost(Millis limit = Millis(3000)) {
        uint8_t b;
        return conn.readSome(&b, 1, limit) == 0 && !conn.timedOut();
    }

    TcpConn conn;
    std::string address;  // as the host logs it

private:
    std::thread thread_;
};

inline Bytes helloBytes(uint8_t version, const std::string& pin, const char* magic = "ZCST") {
    Bytes b;
    putStr(b, magic);
    putU8(b, version);
    putStr(b, pin);
    return b;
}

// Services that write down every call as one line of text.
struct Recorder {
    std::mutex m;
    std::vector<std::string> calls;
    void add(std::string s) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(calls, {});
    }
};

}  // namespace zc::test
