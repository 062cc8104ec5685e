// A desktop-like test picture drawn by code: wallpaper gradient, a taskbar, overlapping
// windows with title bars and borders, flat panels, lines of small text and a few icons.
// Deterministic, so every run and every machine measures the same picture.
#pragma once
#include <cstdint>
#include <string>

#include "host/picture/ycc.h"

namespace zc {

RgbaPicture makeDesktop(int32_t width, int32_t height);

// The picture in the screen grabber's byte order (blue, green, red, alpha), as the grabber
// copies it out of the screen and as tjCompress2 is handed it.
Bytes bgraOf(const RgbaPicture& pic);

// The same picture as a binary PPM file, for looking at it.
bool writePpm(const RgbaPicture& pic, const std::string& path);

}  // namespace zc
