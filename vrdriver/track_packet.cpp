#include "vrdriver/track_packet.h"

#include <cstring>

#include "base/bytes.h"

namespace zc::vrd {

namespace {
void getFloats(const uint8_t*& p, float* out, int n) {
    for (int i = 0; i < n; i++, p += 4) out[i] = getF32(p);
}
void putFloats(uint8_t*& p, const float* in, int n) {
    for (int i = 0; i < n; i++, p += 4) {
        uint32_t v;
        std::memcpy(&v, &in[i], 4);
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    }
}
}  // namespace

TrackPacket decodeTrackPacket(const uint8_t* p) {
    TrackPacket t;
    t.flags = *p++;
    getFloats(p, t.pos, 3);
    getFloats(p, t.rot, 4);
    getFloats(p, &t.ipd, 1);
    for (auto& h : t.hands) {
        getFloats(p, h.pos, 3);
        getFloats(p, h.rot, 4);
        h.buttons = getU32(p);
        p += 4;
        getFloats(p, &h.trigger, 1);
        getFloats(p, &h.grip, 1);
        getFloats(p, &h.joyX, 1);
        getFloats(p, &h.joyY, 1);
    }
    return t;
}

void encodeTrackPacket(const TrackPacket& t, uint8_t out[kTrackPacketSize]) {
    uint8_t* p = out;
    *p++ = t.flags;
    putFloats(p, t.pos, 3);
    putFloats(p, t.rot, 4);
    putFloats(p, &t.ipd, 1);
    for (const auto& h : t.hands) {
        putFloats(p, h.pos, 3);
        putFloats(p, h.rot, 4);
        float b;
        std::memcpy(&b, &h.buttons, 4);
        putFloats(p, &b, 1);
        putFloats(p, &h.trigger, 1);
        putFloats(p, &h.grip, 1);
        putFloats(p, &h.joyX, 1);
        putFloats(p, &h.joyY, 1);
    }
}

}  // namespace zc::vrd
