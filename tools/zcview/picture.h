// What zcview does with the pictures it receives: decode JPEG, lay band deltas over the picture
// it holds, and save what it shows as JPEG or PNG.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zc::view {

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // w * h * 3, rows top to bottom
};

bool decodeJpeg(const uint8_t* p, size_t n, Image& out, std::string& err);
bool encodeJpeg(const Image& img, int quality, Bytes& out, std::string& err);
// An uncompressed (stored-deflate) PNG: needs no compression library on either system.
Bytes encodePng(const Image& img);

// Lays the bands of a 'D' payload (width, height, band count, then per band y, h, length and a
// JPEG of width x h) over `canvas`. A new picture size starts a black canvas of that size.
// False, with the reason, when the payload is malformed or a band does not fit.
bool applyDelta(const uint8_t* p, size_t n, Image& canvas, int& bands, std::string& err);

}  // namespace zc::view
