#include "host/link/lan_ips.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zc {
namespace {

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
Bytes v6ll() { return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1}; }
const Bytes kMac1{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Bytes kMac2{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};

// Dotted decimal with four parts of 0..255.
bool isDottedQuad(const std::string& s) {
    int parts = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('.', i);
        if (j == std::string::npos) j = s.size();
        std::string p = s.substr(i, j - i);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
            return false;
        parts++;
        i = j + 1;
    }
    return parts == 4;
}

bool isMacText(const std::string& s) {
    if (s.size() != 17) return false;
    for (size_t i = 0; i < 17; i++)
        if (i % 3 == 2 ? s[i] != ':' : std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
    return true;
}

NetInterface iface(bool up, bool loop, Bytes hw, std::vector<Bytes> addrs) {
    return NetInterface{"if", up, loop, std::move(hw), std::move(addrs)};
}

TEST(LanIPs, SelectionFromInterfaceLists) {
    struct Case {
        const char* what;
        std::vector<NetInterface> ifs;
        std::vector<std::string> ips;
        std::string mac;
    };
    std::vector<Case> cases = {
        {"only a link-local address", {iface(true, false, kMac1, {v4(169, 254, 3, 4)})}, {"169.254.3.4"}, ""},
        {"text order, not numeric order",
         {iface(true, false, kMac1, {v4(192, 168, 1, 9)}), iface(true, false, kMac2, {v4(192, 168, 1, 10)}),
          iface(true, false, {}, {v4(10, 0, 0, 5)})},
         {"10.0.0.5", "192.168.1.10", "192.168.1.9"}, "00:1a:2b:3c:4d:5e"},
        {"IPv6 never appears; an IPv6-only interface is not primary",
         {iface(true, false, kMac1, {v6ll()}), iface(true, false, kMac2, {v6ll(), v4(192, 168, 0, 2)})},
         {"192.168.0.2"}, "aa:bb:cc:dd:ee:0f"},
        {"IPv4-mapped addresses count as IPv4", {iface(true, false, kMac2, {mapped(10, 1, 2, 3)})}, {"10.1.2.3"},
         "aa:bb:cc:dd:ee:0f"},
        {"down and loopback interfaces are skipped",
         {iface(false, false, kMac1, {v4(192, 168, 5, 5)}), iface(true, true, kMac1, {v4(127, 0, 0, 1)}),
          iface(true, false, kMac2, {v4(172, 16, 0, 1)})},
         {"172.16.0.1"}, "aa:bb:cc:dd:ee:0f"},
        {"hardware addresses other than 6 bytes are never primary",
         {iface(true, false, {1, 2, 3, 4, 5, 6, 7, 8}, {v4(10, 9, 9, 9)}), iface(true, false, {}, {v4(10, 9, 9, 8)})},
         {"10.9.9.8", "10.9.9.9"}, ""},
        {"unparsable addresses are skipped, duplicates kept",
         {iface(true, false, kMac1, {Bytes{1, 2, 3}, v4(10, 0, 0, 1)}), iface(true, false, kMac2, {v4(10, 0, 0, 1)})},
         {"10.0.0.1", "10.0.0.1"}, "00:1a:2b:3c:4d:5e"},
        {"nothing at all", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pickLanIPs(c.ifs), c.ips);
        EXPECT_EQ(pickPrimaryMAC(c.ifs), c.mac);
    }
}

// The system's own list (getifaddrs natively, the adapter list under Wine).
TEST(LanIPs, SystemInterfaces) {
    auto ifs = systemInterfaces();
    ASSERT_FALSE(ifs.empty());
    EXPECT_TRUE(std::any_of(ifs.begin(), ifs.end(), [](const NetInterface& i) {
        return i.loopback && std::any_of(i.addrs.begin(), i.addrs.end(),
                                         [](const Bytes& a) { return ipv4Text(a) == "127.0.0.1"; });
    })) << "the loopback interface should be listed with 127.0.0.1";

    auto ips = lanIPs();
    EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
    for (const auto& ip : ips) {
        EXPECT_TRUE(isDottedQuad(ip)) << ip;
        EXPECT_NE(ip, "127.0.0.1");
    }
    std::string mac = primaryMAC();
    if (!mac.empty()) {
        EXPECT_TRUE(isMacText(mac)) << mac;
        EXPECT_FALSE(ips.empty());
    }
    EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace zc
