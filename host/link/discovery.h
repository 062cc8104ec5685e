// LAN discovery: a viewer broadcasts "ZCST?" on UDP 7421 and every host answers with its viewer
// port, computer name and hardware address, so the viewer can list PCs and recognise one again
// after its IP address changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace zc {

inline constexpr uint16_t kDiscoveryPort = 7421;

// At least 5 bytes beginning with "ZCST?"; whatever follows is ignored.
bool isDiscoveryRequest(const uint8_t* p, size_t n);
// "ZCST!<viewerPort>|<host>|<mac>" with no terminator.
std::string discoveryReply(int viewerPort, std::string_view host, std::string_view mac);

// The "discovery" task: binds UDP `port` on all IPv4 interfaces and answers requests for the
// life of the process. A bind failure logs "discovery off: <error>" and returns; a receive
// error ends the task without a log line.
void discovery(uint16_t port = kDiscoveryPort);
// The answering loop on an already bound socket (returns when a receive fails).
void serveDiscovery(UdpSocket& sock);

// The start-up line that tells the user where viewers can reach this PC (never the PIN).
std::string startupAddressLine(std::string_view version, const std::vector<std::string>& ips);

}  // namespace zc
