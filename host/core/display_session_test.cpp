#include "host/core/display_session.h"

#include <gtest/gtest.h>

#include <map>

namespace zc {
namespace {

TEST(DisplaySession, WaylandIsKnownByEitherVariable) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        DisplaySession want;
    } cases[] = {
        {"plain X session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, DisplaySession::x11},
        {"nothing said", {}, DisplaySession::x11},
        {"tty session type with an X server started by hand", {{"XDG_SESSION_TYPE", "tty"}}, DisplaySession::x11},
        {"session type wayland", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, DisplaySession::wayland},
        {"only WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, DisplaySession::wayland},
        {"both", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplaySession::wayland},
        {"empty WAYLAND_DISPLAY is unset", {{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}}, DisplaySession::x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = [&](const std::string& n) {
            auto it = c.env.find(n);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(displaySession(env), c.want);
    }
}

TEST(DisplaySession, OnlyWaylandHasSomethingToSay) {
    EXPECT_EQ(sessionNote(DisplaySession::x11), "");
    EXPECT_EQ(sessionNote(DisplaySession::wayland),
              "This is a Wayland session: the screen is shared through the desktop's screen-sharing portal; the first "
              "time, the PC shows a dialog asking to allow it (and which screen), and the answer is kept");
}

}  // namespace
}  // namespace zc
