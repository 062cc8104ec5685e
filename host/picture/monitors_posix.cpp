// Native stand-in for the system's monitor list: whatever the tests set.
#include <algorithm>

#include "host/picture/monitors.h"

namespace zc {

namespace {
std::vector<Rect> g_reported;
}

std::vector<Rect> enumerateMonitors() { return g_reported; }

void setMonitorsForTest(std::vector<Rect> rects) {
    g_reported = std::move(rects);
    refreshMonitors();
}

ScreenArea virtualRect() {
    const auto& ms = monitors();
    if (ms.empty()) return {};
    Rect box = ms.front();
    for (const Rect& r : ms) {
        box.L = std::min(box.L, r.L);
        box.T = std::min(box.T, r.T);
        box.R = std::max(box.R, r.R);
        box.B = std::max(box.B, r.B);
    }
    return ScreenArea{box.L, box.T, box.R - box.L, box.B - box.T};
}

}  // namespace zc
