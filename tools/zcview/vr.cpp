#include "tools/zcview/vr.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zc::view {

namespace {

void putQuat(Bytes& b, double yaw) {  // a turn about the vertical axis
    putF32(b, 0);
    putF32(b, float(std::sin(yaw / 2)));
    putF32(b, 0);
    putF32(b, float(std::cos(yaw / 2)));
}

}  // namespace

Bytes builtinTrackRecord(long i, double rate) {
    const double t = rate > 0 ? double(i) / rate : 0;
    const double cycle = std::fmod(t, 2.0) / 2.0;  // 0..1 over two seconds
    const double pi = 3.14159265358979323846;
    const double yaw = 0.5 * std::sin(2 * pi * cycle);
    Bytes b;
    putU8(b, 3);  // both controllers tracked
    putF32(b, 0);
    putF32(b, 1.6f);
    putF32(b, 0);
    putQuat(b, yaw);
    putF32(b, 0.063f);
    for (int hand = 0; hand < 2; ++hand) {
        const bool right = hand == 1;
        putF32(b, right ? 0.2f : -0.2f);
        putF32(b, 1.2f);
        putF32(b, -0.3f);
        putQuat(b, 0);
        putU32(b, right && cycle >= 0.5 ? 1u : 0u);
        putF32(b, right ? float(std::sin(pi * cycle)) : 0.f);  // trigger in and out
        putF32(b, 0);                                          // grip
        putF32(b, right ? float(std::cos(2 * pi * cycle)) : 0.f);
        putF32(b, right ? float(std::sin(2 * pi * cycle)) : 0.f);
    }
    return b;
}

bool loadTrackFile(const std::string& path, std::vector<Bytes>& records, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.empty() || all.size() % kTrackRecord) {
        err = path + " holds " + std::to_string(all.size()) + " bytes, not a whole number of 129-byte records";
        return false;
    }
    records.clear();
    for (size_t off = 0; off < all.size(); off += kTrackRecord)
        records.emplace_back(all.begin() + long(off), all.begin() + long(off + kTrackRecord));
    return true;
}

bool parseVrFrame(const uint8_t* p, size_t n, VrFrame& f) {
    if (n < 29) return false;
    f.key = p[0] & 1;
    f.hevc = p[0] & 2;
    for (int i = 0; i < 7; ++i) f.pose[i] = getF32(p + 1 + 4 * i);
    f.au = p + 29;
    f.auSize = n - 29;
    return true;
}

std::string describeHaptic(const uint8_t* p, size_t n) {
    if (n != 9) return "";
    return fmt::format("haptic hand {} amplitude {:.2f} duration {:.3f}", p[0], getF32(p + 1), getF32(p + 5));
}

}  // namespace zc::view
