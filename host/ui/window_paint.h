// The window's picture as a list of drawing steps in paint order. The Windows side carries them
// out with GDI+ (shapes), GDI (text, icon) and StretchDIBits (preview), so that what is drawn
// where, in which colour, is decided here and can be checked without a display.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/ui/window_model.h"

namespace zc {

enum class Font { Title, Body, Caption, Pin };

struct Op {
    enum Kind {
        VGradientRect,  // rectangle (x, y, w, h) with a vertical gradient c1 at y to c2 at y + h
        FillRR,         // rounded rectangle (x, y, w, h, r) in c1
        FillRRGrad,     // rounded rectangle with a linear gradient c1 at (x, y) to c2 at (x + w, y + h)
        Circle,         // circle centred (x, y), radius r, in c1
        Text,           // text in the rectangle (x, y, w, h) = L, T, R, B; font, c1, centred or left
        Icon,           // the program icon at (x, y), w x h
        Preview,        // the preview bitmap at (x, y), w x h, unscaled
    };
    Kind kind;
    int32_t x = 0, y = 0, w = 0, h = 0, r = 0;
    uint32_t c1 = 0, c2 = 0;
    std::string text;
    Font font = Font::Body;
    bool centred = false;
};

// What paint reads live instead of from the refreshed copies.
struct PaintLive {
    int videoViewers = 0;
    std::string videoInfo;      // read only when videoViewers > 0
    bool autostart = false;
    std::string usbState = "scanning";
};

// The whole panel for a client area of W x H.
std::vector<Op> paintOps(const WindowModel& m, const PaintLive& live, int W, int H);

// The USB box's dot colour and line for a USB state word.
struct UsbLook {
    uint32_t colour;
    const char* text;
};
UsbLook usbLook(const std::string& state);

// The line under the preview.
std::string statusLine(const WindowModel& m, const PaintLive& live);

}  // namespace zc
