// The PC's network identity as viewers see it: its IPv4 LAN addresses (shown to the user so
// the address can be typed in by hand), the hardware address that lets a viewer recognise the
// same PC after its IP address changes, and the computer name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zc {

// One network interface as the system lists it.
struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    Bytes hardware;            // the hardware (MAC) address; any length the system reports
    std::vector<Bytes> addrs;  // raw addresses: 4 bytes (IPv4) or 16 bytes (IPv6); other sizes are unparsable
};

// Every interface in the system's order (getifaddrs natively, GetAdaptersAddresses on Windows).
// Empty when the system cannot be asked.
std::vector<NetInterface> systemInterfaces();

// The computer name as the system reports it; empty when it cannot be read.
std::string hostName();

// The IPv4 address held in `a` (4 bytes, or 16 in the IPv4-mapped form ::ffff:a.b.c.d) as dotted
// decimal text; empty when `a` holds no IPv4 address.
std::string ipv4Text(const Bytes& a);

// "aa:bb:cc:dd:ee:ff" of the first interface that is up, not loopback, has a 6-byte hardware
// address and at least one IPv4 address outside 169.254.0.0/16; empty when there is none.
std::string pickPrimaryMAC(const std::vector<NetInterface>& ifs);
// IPv4 addresses (link-local ones included) of interfaces that are up and not loopback, in
// byte-wise text order, duplicates kept.
std::vector<std::string> pickLanIPs(const std::vector<NetInterface>& ifs);

// The same, asking the system afresh on every call.
std::string primaryMAC();
std::vector<std::string> lanIPs();

}  // namespace zc
