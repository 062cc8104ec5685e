#include "host/link/discovery.h"

#include <cstring>
#include <fmt/format.h>

#include "host/core/log.h"
#include "host/link/lan_ips.h"

namespace zc {

namespace {
constexpr int kViewerTcpPort = 7420;
}

bool isDiscoveryRequest(const uint8_t* p, size_t n) {
    return n >= 5 && std::memcmp(p, "ZCST?", 5) == 0;
}

std::string discoveryReply(int viewerPort, std::string_view host, std::string_view mac) {
    return fmt::format("ZCST!{}|{}|{}", viewerPort, host, mac);
}

void serveDiscovery(UdpSocket& sock) {
    const std::string host = hostName();
    uint8_t buf[64];
    for (;;) {
        std::string fromIP;
        uint16_t fromPort = 0;
        long n = sock.recvFrom(buf, sizeof buf, fromIP, fromPort, kForever);
        if (n < 0) return;
        if (!isDiscoveryRequest(buf, size_t(n))) continue;
        // The hardware address is looked up per request: adapters come and go while the host runs.
        std::string reply = discoveryReply(kViewerTcpPort, host, primaryMAC());
        sock.sendTo(reply.data(), reply.size(), fromIP, fromPort);
    }
}

void discovery(uint16_t port) {
    std::string err;
    UdpSocket sock = UdpSocket::bind("", port, &err);
    if (!sock.valid()) {
        logf("discovery off: {}", err);
        return;
    }
    serveDiscovery(sock);
}

std::string startupAddressLine(std::string_view version, const std::vector<std::string>& ips) {
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : " ") + ip;
    return fmt::format("Zephyrcast host {} ready for viewers on port {}, LAN addresses: [{}]", version,
                       kViewerTcpPort, list);
}

}  // namespace zc
