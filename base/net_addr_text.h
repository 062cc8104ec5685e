// Text and port of a socket address, shared by both socket backends: include it after the
// system's socket headers, which name the same structures and functions on both systems.
#pragma once
#include <cstdint>
#include <string>

namespace zc::netsys {

// "a.b.c.d" for IPv4 and for IPv4 mapped into IPv6, the usual IPv6 text otherwise; "" for
// other families.
inline std::string sockaddrIP(const sockaddr* s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(s);
        return inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf) ? buf : "";
    }
    if (s->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(s);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof buf) ? buf : "";
        return inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf) ? buf : "";
    }
    return "";
}

inline uint16_t sockaddrPort(const sockaddr* s) {
    if (s->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(s)->sin_port);
    if (s->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(s)->sin6_port);
    return 0;
}

}  // namespace zc::netsys
