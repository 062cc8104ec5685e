#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "host/picture/monitors.h"

namespace zc {
namespace {

// The test display is one X screen: Wine reports it as one monitor of the screen's size.
TEST(MonitorsWin, ListMatchesTheScreen) {
    refreshMonitors();
    ASSERT_FALSE(monitors().empty());
    ScreenArea m = monitorRect(0);
    EXPECT_EQ(m.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(m.height, GetSystemMetrics(SM_CYSCREEN));
    // The Xvfb screen the test session started (its default unless ZC_SCREEN chose one).
    const char* size = std::getenv("ZC_SCREEN");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size ? size : "1280x720", "%dx%d", &w, &h), 2);
    EXPECT_EQ(m.width, w);
    EXPECT_EQ(m.height, h);
    ScreenArea v = virtualRect();
    EXPECT_EQ(monitorRect(200), v);
    EXPECT_GE(v.width, m.width);
    EXPECT_GE(v.height, m.height);
}

}  // namespace
}  // namespace zc
