// What a viewer sends and reads back when a test drives the gamepad over a real viewer link.
#pragma once
#include <cstdint>

#include "base/bytes.h"
#include "host/link/test_rig.h"

namespace zc::test {

// A 'G' record: buttons, left trigger, left stick x; the other values at rest.
inline Bytes gamepadMsg(uint16_t buttons, uint8_t lt = 0, int16_t lx = 0) {
    Bytes b{'G'};
    putU16(b, buttons);
    putU8(b, lt);
    putU8(b, 0);
    putU16(b, uint16_t(lx));
    for (int i = 0; i < 3; ++i) putU16(b, 0);
    return b;
}

// Once the echo is back, everything the viewer sent before has been handled. Rumble may
// arrive meanwhile; anything else means the link is not where the test thinks it is.
inline bool syncEcho(Viewer& v) {
    v.send({'N', 1, 2, 3, 4});
    for (;;) {
        auto [type, body] = v.frame();
        if (type == 'N') return body == Bytes{1, 2, 3, 4};
        if (type != 'H') return false;
    }
}

// The next 'H' payload (or the type byte of whatever came instead).
inline Bytes nextRumble(Viewer& v) {
    auto [type, body] = v.frame();
    return type == 'H' ? body : Bytes{type};
}

}  // namespace zc::test
