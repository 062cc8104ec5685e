// Pictures the picture tests start from.
#pragma once
#include "host/picture/ycc.h"

namespace zc {

// Every pixel (r, g, b), opaque.
inline RgbaPicture solidPicture(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    RgbaPicture p{w, h, Bytes(size_t(w) * h * 4)};
    for (size_t i = 0; i < p.px.size(); i += 4) {
        p.px[i] = r;
        p.px[i + 1] = g;
        p.px[i + 2] = b;
        p.px[i + 3] = 255;
    }
    return p;
}

}  // namespace zc
