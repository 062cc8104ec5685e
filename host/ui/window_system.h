// The seam between the window's behaviour (WindowUi) and the system window it lives in. One
// Win32 implementation (window_win.cpp) and one in the tests that records what was asked. Every
// method is called on the window thread only and returns without waiting for the user.
#pragma once
#include <string>

namespace zc {

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Marks the whole client area for painting, without erasing it first. The paint itself
    // comes later through the message loop and reads the model as it is then.
    virtual void repaint() = 0;

    // From now on every pointer message goes to this window, also while the pointer is outside
    // it, until releaseMouse. Releasing without a capture does nothing.
    virtual void captureMouse() = 0;
    virtual void releaseMouse() = 0;
    // Asks for one mouse-leave message when the pointer next leaves the client area.
    virtual void trackLeave() = 0;

    // Restores the window if it is minimised, shows it and brings it in front of other windows.
    virtual void showWindow() = 0;
    // Hides the window (the close button); the process, the tray icon and the timer stay.
    virtual void hideWindow() = 0;
    // True while the window is shown and not minimised: only then is the model kept fresh.
    virtual bool visible() = 0;

    // Adds the tray icon (add true; also after the taskbar restarted) or changes its tip. The
    // tip is cut to what the system's record holds.
    virtual void setTray(bool add, const std::string& tip) = 0;
    // Removes the tray icon for good (quitting).
    virtual void removeTray() = 0;

    // Opens a folder in the system's file browser; returns at once.
    virtual void openFolder(const std::string& path) = 0;
};

}  // namespace zc
