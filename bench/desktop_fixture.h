// A desktop-like test picture drawn by code: wallpaper gradient, a taskbar, overlapping
// windows with title bars and borders, flat panels, lines of small text and a few icons.
// Deterministic, so every run and every machine measures the same picture.
#pragma once
#include <cstdint>
#include <string>

#include "host/picture/ycc.h"

namespace zc {

RgbaPicture makeDesktop(int32_t width, int32_t height);

// The same picture as a binary PPM file, for looking at it.
bool writePpm(const RgbaPicture& pic, const std::string& path);

}  // namespace zc
