// Carrying out the window's drawing steps on a device context (Windows only).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "host/ui/window_model.h"
#include "host/ui/window_paint.h"

namespace zc {

// Starts GDI+ once for the process; false when gdiplus.dll or one of its functions is missing.
bool startGdiplus(std::string* err);

struct Fonts {
    HFONT title = nullptr, body = nullptr, caption = nullptr, pin = nullptr;
    HFONT get(Font f) const;
};
Fonts createFonts(int dpi);

// Draws the steps in order into dc (a memory DC the size of the client area). Shapes are
// anti-aliased GDI+ fills with brushes made and deleted per shape; text and icon are GDI.
void renderOps(HDC dc, const std::vector<Op>& ops, const Fonts& fonts, HICON icon, const WindowModel& m);

}  // namespace zc
