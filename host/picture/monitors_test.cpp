#include "host/picture/monitors.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

TEST(Monitors, NoMonitorReportedMeansOneFullHdAtOrigin) {
    setMonitorsForTest({});
    ASSERT_EQ(monitors().size(), 1u);
    EXPECT_EQ(monitorRect(0), (ScreenArea{0, 0, 1920, 1080}));
}

TEST(Monitors, RectQueries) {
    // A secondary monitor left of and above the primary one, reported first.
    setMonitorsForTest({Rect{-1280, -200, 0, 824}, Rect{0, 0, 2560, 1440}});
    struct Case {
        int64_t index;
        ScreenArea want;
    } cases[] = {
        {0, {-1280, -200, 1280, 1024}},
        {1, {0, 0, 2560, 1440}},
        {-1, {-1280, -200, 1280, 1024}},
        {2, {-1280, -200, 1280, 1024}},
        {199, {-1280, -200, 1280, 1024}},
        {200, {-1280, -200, 3840, 1640}},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorRect(c.index), c.want) << "index " << c.index;
    EXPECT_EQ(grabRect(200), (Rect{-1280, -200, 0, 824}));
    EXPECT_EQ(grabRect(1), (Rect{0, 0, 2560, 1440}));
}

}  // namespace
}  // namespace zc
