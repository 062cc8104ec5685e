// Tests' control over the monitor list: possible in the native build only.
#pragma once
#include <vector>

#include "host/picture/monitors.h"

namespace zc {
// Installs these monitors and returns true, or returns false where the system's own are used.
bool setTestMonitors(std::vector<Rect> rects);
}  // namespace zc
