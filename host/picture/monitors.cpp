#include "host/picture/monitors.h"

#include "host/core/state.h"

namespace zc {

namespace {
std::vector<Rect> g_monitors;
}

const std::vector<Rect>& monitors() { return g_monitors; }

void refreshMonitors() {
    g_monitors = enumerateMonitors();
    if (g_monitors.empty()) g_monitors.push_back(Rect{0, 0, 1920, 1080});
}

Rect grabRect(int64_t index) {
    if (g_monitors.empty()) refreshMonitors();
    if (index < 0 || index >= int64_t(g_monitors.size())) index = 0;
    return g_monitors[size_t(index)];
}

ScreenArea monitorRect(int64_t index) {
    if (index == kWholeDesktop) return virtualRect();
    Rect r = grabRect(index);
    return ScreenArea{r.L, r.T, r.R - r.L, r.B - r.T};
}

}  // namespace zc
