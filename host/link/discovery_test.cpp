#include "host/link/discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/link/lan_ips.h"

namespace zc {
namespace {

// A responder on a loopback socket of its own; like the real task it runs for the life of the
// process (it blocks in its receive until the test program ends).
uint16_t startResponder() {
    std::string err;
    auto sock = std::make_shared<UdpSocket>(UdpSocket::bind("127.0.0.1", 0, &err));
    EXPECT_TRUE(sock->valid()) << err;
    uint16_t port = sock->port();
    std::thread([sock] { serveDiscovery(*sock); }).detach();
    return port;
}

std::string receive(UdpSocket& s, Millis limit) {
    char buf[512];
    std::string ip;
    uint16_t port = 0;
    long n = s.recvFrom(buf, sizeof buf, ip, port, limit);
    return n < 0 ? std::string("<nothing>") : std::string(buf, size_t(n));
}

void send(UdpSocket& s, std::string_view text, uint16_t port) {
    ASSERT_TRUE(s.sendTo(text.data(), text.size(), "127.0.0.1", port));
}

TEST(Discovery, AnswersValidRequestsAtTheirSourcePort) {
    const uint16_t port = startResponder();
    const std::string want = "ZCST!7420|" + hostName() + "|" + primaryMAC();

    UdpSocket a = UdpSocket::bind("127.0.0.1", 0), b = UdpSocket::bind("127.0.0.1", 0);
    ASSERT_TRUE(a.valid() && b.valid());
    // Requests that must go unanswered come first: had any of them been answered, its reply
    // would arrive before the answer to the valid request that follows.
    for (std::string_view bad : {"ZCST", "zcst?", "ZCST!", "", "XZCST?"}) send(a, bad, port);
    send(a, "ZCST?", port);
    send(b, std::string("ZCST?") + std::string(200, 'x'), port);  // longer than the 64-byte buffer

    EXPECT_EQ(receive(a, Millis(5000)), want);
    EXPECT_EQ(receive(b, Millis(5000)), want);
    EXPECT_EQ(receive(a, Millis(300)), "<nothing>");
}

TEST(Discovery, ReplyText) {
    EXPECT_EQ(discoveryReply(7420, "DESK-1", "00:1a:2b:3c:4d:5e"), "ZCST!7420|DESK-1|00:1a:2b:3c:4d:5e");
    EXPECT_EQ(discoveryReply(7420, "", ""), "ZCST!7420||");
}

TEST(Discovery, PortInUseLogsAndReturns) {
    UdpSocket holder = UdpSocket::bind("", 0);
    ASSERT_TRUE(holder.valid());
    testing::internal::CaptureStderr();
    discovery(holder.port());
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("discovery off: "), std::string::npos) << logged;
}

TEST(Discovery, StartupLineListsAddressesWithoutThePin) {
    EXPECT_EQ(startupAddressLine("1.9.7", {"10.0.0.5", "192.168.1.10"}),
              "Zephyrcast host 1.9.7 ready for viewers on port 7420, LAN addresses: [10.0.0.5 192.168.1.10]");
    EXPECT_EQ(startupAddressLine("1.9.7", {}),
              "Zephyrcast host 1.9.7 ready for viewers on port 7420, LAN addresses: []");
}

}  // namespace
}  // namespace zc
