// Pictures the picture tests start from.
#pragma once
#include <random>
#include <vector>

#include "base/bytes.h"

#include "host/picture/ycc.h"

namespace zc {

// w x h pixels of the four bytes (c0, c1, c2, c3), in whatever order the caller's format has.
inline Bytes solidPixels(int32_t w, int32_t h, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
    Bytes px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = c0;
        px[i + 1] = c1;
        px[i + 2] = c2;
        px[i + 3] = c3;
    }
    return px;
}

// Every pixel (r, g, b), opaque.
inline RgbaPicture solidPicture(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    return RgbaPicture{w, h, solidPixels(w, h, r, g, b, 255)};
}

// Every byte (alpha too) random from `seed`: nothing in it repeats or compresses.
inline RgbaPicture noisePicture(int32_t w, int32_t h, uint32_t seed) {
    RgbaPicture p{w, h, Bytes(size_t(w) * h * 4)};
    std::mt19937 rng(seed);
    for (auto& b : p.px) b = uint8_t(rng());
    return p;
}

// The first rows of the bands in a 'D' message, in the message's order.
inline std::vector<int> deltaBands(const Bytes& m) {
    std::vector<int> ys;
    size_t at = 10;
    for (int i = 0; i < m[9]; i++) {
        ys.push_back(getU16(&m[at]));
        at += 8 + getU32(&m[at + 4]);
    }
    return ys;
}

}  // namespace zc
