#include "host/video/test_monitors.h"

namespace zc {
bool setTestMonitors(std::vector<Rect> rects) {
    setMonitorsForTest(std::move(rects));
    return true;
}
}  // namespace zc
