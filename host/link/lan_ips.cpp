#include "host/link/lan_ips.h"

#include <algorithm>
#include <fmt/format.h>

namespace zc {

std::string ipv4Text(const Bytes& a) {
    const uint8_t* p = nullptr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.size() == 4) p = a.data();
    else if (a.size() == 16 && std::equal(kMapped, kMapped + 12, a.data())) p = a.data() + 12;
    if (!p) return {};
    return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
}

std::string pickPrimaryMAC(const std::vector<NetInterface>& ifs) {
    for (const auto& i : ifs) {
        if (!i.up || i.loopback || i.hardware.size() != 6) continue;
        bool routable = false;
        for (const auto& a : i.addrs) {
            std::string ip = ipv4Text(a);
            if (!ip.empty() && ip.rfind("169.254.", 0) != 0) routable = true;
        }
        if (!routable) continue;
        std::string out;
        for (size_t k = 0; k < 6; k++) out += (k ? ":" : "") + fmt::format("{:02x}", i.hardware[k]);
        return out;
    }
    return {};
}

std::vector<std::string> pickLanIPs(const std::vector<NetInterface>& ifs) {
    std::vector<std::string> out;
    for (const auto& i : ifs) {
        if (!i.up || i.loopback) continue;
        for (const auto& a : i.addrs) {
            std::string ip = ipv4Text(a);
            if (!ip.empty()) out.push_back(std::move(ip));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string primaryMAC() { return pickPrimaryMAC(systemInterfaces()); }
std::vector<std::string> lanIPs() { return pickLanIPs(systemInterfaces()); }

}  // namespace zc
