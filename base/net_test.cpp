#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/net.h"
#include "base/test_thread.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback: `client` dialled `host`, `server` is the accepted end.
struct Pair {
    TcpListener l;
    TcpConn client, server;
};

Pair connectPair(const std::string& host, const std::string& listenHost = "") {
    Pair p;
    std::string err;
    p.l = TcpListener::listen(listenHost, 0, &err);
    EXPECT_TRUE(p.l.valid()) << err;
    p.client = TcpConn::connect(host, p.l.port(), 5000ms, &err);
    EXPECT_TRUE(p.client.valid()) << host << ": " << err;
    p.server = p.l.accept(&err);
    EXPECT_TRUE(p.server.valid()) << err;
    return p;
}

TEST(Tcp, DualStackListenerTakesIPv4AndIPv6) {
    std::string err;
    TcpListener l = TcpListener::listen("", 0, &err);
    ASSERT_TRUE(l.valid()) << err;
    ASSERT_NE(l.port(), 0);
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        TcpConn c = TcpConn::connect(host, l.port(), 5000ms, &err);
        ASSERT_TRUE(c.valid()) << err;
        c.setNoDelay(true);
        TcpConn s = l.accept(&err);
        ASSERT_TRUE(s.valid()) << err;
        EXPECT_EQ(s.remoteIP(), host) << "IPv4 arrives on the IPv6 socket but shows as IPv4";
        EXPECT_EQ(s.remotePort(), c.localPort());
        EXPECT_EQ(c.remoteIP(), host);
        EXPECT_EQ(c.remotePort(), l.port());
        EXPECT_EQ(c.localIP(), host);

        ASSERT_TRUE(c.writeAll("ping", 4, 5000ms, &err)) << err;
        char buf[4];
        ASSERT_TRUE(s.readExactly(buf, 4, 5000ms, &err)) << err;
        EXPECT_EQ(std::string(buf, 4), "ping");
        ASSERT_TRUE(s.writeAll("pong!", 5, 5000ms, &err)) << err;
        char got[8];
        size_t n = c.readSome(got, sizeof got, 5000ms, &err);
        ASSERT_GT(n, 0u) << err;
        EXPECT_EQ(std::string(got, n), std::string("pong!").substr(0, n));
    }
}

TEST(Tcp, ReadExactlyTimesOutThenFailsOnPeerClose) {
    Pair p = connectPair("127.0.0.1");
    char buf[8];
    std::string err;
    EXPECT_FALSE(p.server.readExactly(buf, 8, 50ms, &err));
    EXPECT_TRUE(p.server.timedOut());

    // Pieces that arrive over time add up to one read.
    test::ScopedThread writer([&] {
        p.client.writeAll("abc", 3, 5000ms);
        std::this_thread::sleep_for(20ms);
        p.client.writeAll("defgh", 5, 5000ms);
    });
    ASSERT_TRUE(p.server.readExactly(buf, 8, 10000ms, &err)) << err;
    writer.join();
    EXPECT_FALSE(p.server.timedOut());
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    ASSERT_TRUE(p.client.writeAll("xy", 2, 5000ms));
    p.client.close();
    err.clear();
    EXPECT_FALSE(p.server.readExactly(buf, 4, 5000ms, &err)) << "two bytes then end of stream";
    EXPECT_FALSE(p.server.timedOut());
    EXPECT_NE(err, "");
    EXPECT_EQ(p.server.readSome(buf, 4, 5000ms), 0u);
    EXPECT_FALSE(p.server.timedOut());
}

TEST(Tcp, WriteAllDeliversLargeBufferAndTimesOutWhenPeerStalls) {
    Pair p = connectPair("127.0.0.1");
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + (i >> 12));
    std::string got(data.size(), '\0');
    std::string rerr;
    auto reader = std::async(std::launch::async, [&] { return p.server.readExactly(got.data(), got.size(), 30000ms, &rerr); });
    std::string err;
    ASSERT_TRUE(p.client.writeAll(data.data(), data.size(), 30000ms, &err)) << err;
    ASSERT_TRUE(reader.get()) << rerr;
    EXPECT_TRUE(got == data);

    // Nobody reads now: the buffers fill and the whole-call limit ends the write.
    std::string big(64 << 20, 'z');
    EXPECT_FALSE(p.client.writeAll(big.data(), big.size(), 200ms, &err));
    EXPECT_TRUE(p.client.timedOut());

    // Writing to a peer that has gone fails instead of ending the process.
    p.server.close();
    bool failed = false;
    for (int i = 0; i < 100 && !failed; i++) failed = !p.client.writeAll(big.data(), 1 << 16, 2000ms);
    EXPECT_TRUE(failed);
}

TEST(Tcp, ShutdownBothWakesBlockedReaderAndWriter) {
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer" : "reader");
        Pair p = connectPair("127.0.0.1");
        std::string big(64 << 20, 'w');
        auto blocked = std::async(std::launch::async, [&] {
            if (writer) return p.server.writeAll(big.data(), big.size(), kForever);  // nobody reads
            char buf[4];
            return p.server.readExactly(buf, 4, kForever);
        });
        std::this_thread::sleep_for(100ms);  // let it block
        p.server.shutdownBoth();
        bool woke = blocked.wait_for(10s) == std::future_status::ready;
        if (!woke) p.client.close();  // unblock it anyway so the test ends
        EXPECT_TRUE(woke);
        EXPECT_FALSE(blocked.get());
        EXPECT_FALSE(p.server.timedOut());
    }
}

TEST(Tcp, ListenerCloseWakesAccept) {
    std::string err;
    TcpListener l = TcpListener::listen("127.0.0.1", 0, &err);
    ASSERT_TRUE(l.valid()) << err;
    auto acceptor = std::async(std::launch::async, [&] { return l.accept().valid(); });
    std::this_thread::sleep_for(50ms);
    uint16_t port = l.port();
    l.close();
    bool woke = acceptor.wait_for(10s) == std::future_status::ready;
    if (!woke) TcpConn::connect("127.0.0.1", port, 1000ms);
    ASSERT_TRUE(woke);
    EXPECT_FALSE(acceptor.get());
}

TEST(Tcp, TakenPortAndRefusedConnect) {
    std::string err;
    TcpListener first = TcpListener::listen("", 0, &err);
    ASSERT_TRUE(first.valid()) << err;
    for (const char* host : {"", "127.0.0.1"}) {
        err.clear();
        TcpListener second = TcpListener::listen(host, first.port(), &err);
        EXPECT_FALSE(second.valid()) << "'" << host << "' got the port a live listener holds";
        EXPECT_NE(err, "");
    }
    uint16_t port = first.port();
    first.close();
    TcpListener again = TcpListener::listen("", port, &err);
    EXPECT_TRUE(again.valid()) << "a closed listener frees its port: " << err;
    again.close();

    err.clear();
    TcpConn c = TcpConn::connect("127.0.0.1", port, 5000ms, &err);
    EXPECT_FALSE(c.valid());
    EXPECT_NE(err, "");
    EXPECT_FALSE(TcpConn::connect("no such host.invalid", port, 5000ms).valid());
}

TEST(Udp, RoundTripWithSourcePort) {
    std::string err;
    UdpSocket a = UdpSocket::bind("127.0.0.1", 0, &err), b = UdpSocket::bind("", 0, &err);
    ASSERT_TRUE(a.valid() && b.valid()) << err;
    ASSERT_TRUE(a.sendTo("ZCST?", 5, "127.0.0.1", b.port(), &err)) << err;
    char buf[64];
    std::string ip;
    uint16_t port = 0;
    long n = b.recvFrom(buf, sizeof buf, ip, port, 5000ms, &err);
    ASSERT_EQ(n, 5) << err;
    EXPECT_EQ(std::string(buf, 5), "ZCST?");
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, a.port());

    ASSERT_TRUE(b.sendTo("", 0, ip, port, &err)) << err;
    EXPECT_EQ(a.recvFrom(buf, sizeof buf, ip, port, 5000ms, &err), 0) << "an empty datagram is a datagram";
    EXPECT_EQ(port, b.port());

    EXPECT_EQ(a.recvFrom(buf, sizeof buf, ip, port, 50ms, &err), -1) << "nothing sent: times out";

    // A send to a port nobody listens on must not spoil the next receive.
    UdpSocket gone = UdpSocket::bind("127.0.0.1", 0);
    uint16_t deadPort = gone.port();
    gone.close();
    a.sendTo("x", 1, "127.0.0.1", deadPort);
    ASSERT_TRUE(b.sendTo("after", 5, "127.0.0.1", a.port(), &err)) << err;
    n = a.recvFrom(buf, sizeof buf, ip, port, 5000ms, &err);
    ASSERT_EQ(n, 5) << err;
    EXPECT_EQ(std::string(buf, 5), "after");
}

TEST(Tcp, NoDelayIsReadBackAsSet) {
    Pair p = connectPair("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(p.server.valid());
    EXPECT_FALSE(p.server.noDelay());
    for (bool on : {true, false, true}) {
        p.server.setNoDelay(on);
        EXPECT_EQ(p.server.noDelay(), on);
    }
    EXPECT_FALSE(p.client.noDelay());
    EXPECT_FALSE(TcpConn().noDelay());
}

}  // namespace
}  // namespace zc
