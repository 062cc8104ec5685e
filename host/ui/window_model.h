// The host window's model and geometry: what the panel shows, where each widget sits at the
// system DPI, the rounded-rectangle outline, slider arithmetic and the preview thumbnail. Plain
// values and functions; the window thread owns one WindowModel and nothing here touches the system.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zc {

// Colours, 0xAARRGGBB.
namespace argb {
inline constexpr uint32_t kBgTop = 0xFF10132B, kBgBottom = 0xFF0A0C18, kGlow = 0x0F6D7CFF;
inline constexpr uint32_t kBorder = 0xFF262B52, kCard = 0xFF151932;
inline constexpr uint32_t kAccent1 = 0xFF6D7CFF, kAccent2 = 0xFFB65CFF;
inline constexpr uint32_t kCaption = 0xFF8A91C4, kBody = 0xFFE6E9FF, kWhite = 0xFFFFFFFF;
inline constexpr uint32_t kSliderCaption = 0xFFC9CEF5, kMuted = 0xFF6F76A8;
inline constexpr uint32_t kTrack = 0xFF2B3160, kMonitorHover = 0xFF3A4180, kKnobOff = 0xFFB9BFE8;
inline constexpr uint32_t kButtonHover = 0xFF1F2447, kButtonPressed = 0xFF1A1F3D;
inline constexpr uint32_t kUsbFill = 0xFF0F1226, kUsbHover = 0xFF1F2447;
inline constexpr uint32_t kGreen = 0xFF3DDC97, kAmber = 0xFFFFB84D, kRed = 0xFFFF6B6B;
inline constexpr uint32_t kPlaceholder = 0xFF0C0E1E, kHalo = 0x336D7CFF;
}  // namespace argb

// GDI colour (0x00BBGGRR) of an ARGB colour.
inline uint32_t gdiColor(uint32_t c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// Item ids; monitor buttons are kMonitor0 + index.
enum ItemId : int {
    kNone = 0, kNewPin = 9, kCopy = 10, kUsbBox = 11, kControl = 12, kAutostart = 13,
    kSharpness = 14, kResolution = 15, kSmoothness = 16, kMonitor0 = 17,
};
inline constexpr int kMaxMonitorButtons = 6;

// Window size in 96-DPI units.
inline constexpr int kClientW = 900, kClientH = 604;

// A rectangle in window pixels; right and bottom exclusive.
struct UiRect {
    int32_t L = 0, T = 0, R = 0, B = 0;
    bool operator==(const UiRect&) const = default;
};

struct Item {
    int id = 0;
    UiRect r;
    int min = 0, max = 0, step = 0;  // sliders only
    int tx1 = 0, tx2 = 0;            // the slider track's first and last x
    bool isSlider = false;
};

struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// Everything a paint draws, so that painting never takes the host lock: the host values are
// copies taken by the last refresh.
struct WindowModel {
    int dpi = 96;  // never below 96
    std::vector<Item> items;
    UiRect previewRect;
    int uiClients = 0;
    double uiFps = 0;
    double uiMbps = 0;
    std::string uiPin;
    bool uiControl = true;
    int64_t uiMonitor = 0, uiQuality = 70, uiMaxW = 1600, uiFPS = 60;
    std::string uiStatus = "starting";
    std::vector<std::string> uiIPs;
    int uiMonitorCount = 1;
    std::string resText;                // "WxH" of the latest picture; empty before the first preview
    std::vector<uint8_t> previewPix;    // previewW x previewH, B G R A, top row first; empty: none
    int previewW = 0, previewH = 0;
    int hoverId = 0, pressId = 0, dragId = 0;
};

// v at the model's DPI: v x dpi / 96, truncated toward zero.
inline int32_t scaled(int64_t v, int dpi) { return int32_t(v * dpi / 96); }

// Rebuilds the item list and the preview rectangle from dpi and uiMonitorCount.
void layout(WindowModel& m);

// The first item containing (x, y), in list order; 0 when none does.
int hitTest(const WindowModel& m, int x, int y);
const Item* findItem(const WindowModel& m, int id);

// The outline of a rounded rectangle: 44 points clockwise, the radius cut to fit the box.
std::vector<Point> rrPoints(int x, int y, int w, int h, int r);

// The value a slider takes for a pointer at x: rounded to its step, never outside its range.
int64_t sliderValue(const Item& it, int x);
// Length of the slider's filled part for value v; v outside the slider's range counts as the
// nearest end, so the knob stays on the track whatever the settings hold.
int sliderFill(const Item& it, int64_t v);

// The pairing code as shown: a 6-character PIN split "123 456", anything else as it is.
std::string pinText(const std::string& pin);
// The PC's addresses as shown: the first two, four spaces apart; "No network found" for none.
std::string ipsText(const std::vector<std::string>& ips);

// Rebuilds the preview bitmap from the latest picture (JPEG). A null picture clears it; a
// picture that does not decode, or has no pixels, leaves the previous preview in place.
// False in that last case.
bool buildPreview(WindowModel& m, const SharedBytes& jpeg);

}  // namespace zc
