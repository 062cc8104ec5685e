#include "host/video/test_monitors.h"

namespace zc {
bool setTestMonitors(std::vector<Rect>) { return false; }
}  // namespace zc
