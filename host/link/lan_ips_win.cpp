// Interface enumeration on Windows through the IP Helper adapter list.
#include "host/link/lan_ips.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

namespace zc {

std::vector<NetInterface> systemInterfaces() {
    std::vector<NetInterface> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the real call, so retry a few times.
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        NetInterface i;
        i.name = a->AdapterName ? a->AdapterName : "";
        i.up = a->OperStatus == IfOperStatusUp;
        i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        i.hardware.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            if (sa->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                i.addrs.emplace_back(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                i.addrs.emplace_back(b, b + 16);
            }
        }
        out.push_back(std::move(i));
    }
    return out;
}

std::string hostName() {
    wchar_t name[256];
    DWORD n = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &n) || n == 0) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, name, int(n), nullptr, 0, nullptr, nullptr);
    std::string out(len > 0 ? len : 0, '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, name, int(n), out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace zc
