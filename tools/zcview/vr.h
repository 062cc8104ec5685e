// zcview's VR side: the tracking records it sends ('Q') and what it makes of the driver's
// frames ('X') and haptic events ('U') that the host forwards.
#pragma once
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zc::view {

inline constexpr size_t kTrackRecord = 129;

// Record `i` of the built-in scenario at `rate` records per second: a head that looks left and
// right at 1.6 m, both controllers tracked in front of it, the right trigger pulled in and let
// go, the right stick circling, and button bit 0 of the right hand held in the second half of
// each two-second cycle.
Bytes builtinTrackRecord(long i, double rate);

// A file of tracking records back to back (a whole number of 129-byte records, at least one).
bool loadTrackFile(const std::string& path, std::vector<Bytes>& records, std::string& err);

struct VrFrame {
    bool key = false, hevc = false;
    float pose[7] = {};  // head position x, y, z and orientation x, y, z, w
    const uint8_t* au = nullptr;
    size_t auSize = 0;
};
// The payload of an 'X' message; false when it is shorter than its 29-byte head.
bool parseVrFrame(const uint8_t* p, size_t n, VrFrame& f);

// "haptic hand 1 amplitude 0.50 duration 0.100" for a 9-byte 'U' payload; "" otherwise.
std::string describeHaptic(const uint8_t* p, size_t n);

}  // namespace zc::view
