// Interface enumeration for the native build, where the portable code is tested.
#include "host/link/lan_ips.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>
#if __has_include(<netpacket/packet.h>)
#include <netpacket/packet.h>
#define ZC_HAVE_PACKET 1
#endif

namespace zc {

std::vector<NetInterface> systemInterfaces() {
    std::vector<NetInterface> out;
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return out;
    // getifaddrs lists one entry per address; interfaces are gathered by name, in order of
    // their first appearance.
    auto find = [&](const char* name) -> NetInterface& {
        for (auto& i : out)
            if (i.name == name) return i;
        out.push_back(NetInterface{name});
        return out.back();
    };
    for (ifaddrs* e = head; e; e = e->ifa_next) {
        if (!e->ifa_name) continue;
        NetInterface& i = find(e->ifa_name);
        i.up = e->ifa_flags & IFF_UP;
        i.loopback = e->ifa_flags & IFF_LOOPBACK;
        if (!e->ifa_addr) continue;
        switch (e->ifa_addr->sa_family) {
        case AF_INET: {
            auto* s = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
            auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
            i.addrs.emplace_back(b, b + 4);
            break;
        }
        case AF_INET6: {
            auto* s = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
            auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
            i.addrs.emplace_back(b, b + 16);
            break;
        }
#ifdef ZC_HAVE_PACKET
        case AF_PACKET: {
            auto* s = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
            i.hardware.assign(s->sll_addr, s->sll_addr + s->sll_halen);
            break;
        }
#endif
        default: break;
        }
    }
    freeifaddrs(head);
    return out;
}

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace zc
