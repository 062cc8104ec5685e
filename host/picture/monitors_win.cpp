#include <windows.h>

#include "host/picture/monitors.h"

namespace zc {

namespace {
BOOL CALLBACK addMonitor(HMONITOR mon, HDC, LPRECT, LPARAM param) {
    auto* list = reinterpret_cast<std::vector<Rect>*>(param);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // A failed query leaves an all-zero rectangle, which grabs later report as having no size.
    GetMonitorInfoW(mon, &info);
    list->push_back(Rect{int32_t(info.rcMonitor.left), int32_t(info.rcMonitor.top),
                         int32_t(info.rcMonitor.right), int32_t(info.rcMonitor.bottom)});
    return TRUE;
}
}  // namespace

std::vector<Rect> enumerateMonitors() {
    std::vector<Rect> list;
    EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&list));
    return list;
}

ScreenArea virtualRect() {
    return ScreenArea{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                      GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

}  // namespace zc
