// The viewer's tracking record (129 bytes on the wire, big-endian), passed by the host unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zc::vrd {

inline constexpr size_t kTrackPacketSize = 129;

struct TrackPacket {
    struct Hand {
        float pos[3] = {0, 1.0f, 0};
        float rot[4] = {0, 0, 0, 1};  // x, y, z, w
        uint32_t buttons = 0;         // button and touch bits; bits 24..31 a signed tilt in degrees
        float trigger = 0, grip = 0, joyX = 0, joyY = 0;
    };
    uint8_t flags = 0;  // bit 0 left hand tracked, bit 1 right hand tracked
    float pos[3] = {0, 1.6f, 0};
    float rot[4] = {0, 0, 0, 1};
    float ipd = 0.063f;
    Hand hands[2];  // 0 left, 1 right
};

// Decodes the first kTrackPacketSize bytes at p.
TrackPacket decodeTrackPacket(const uint8_t* p);
// The wire form (tests and the stand-ins build records with it).
void encodeTrackPacket(const TrackPacket& t, uint8_t out[kTrackPacketSize]);

}  // namespace zc::vrd
