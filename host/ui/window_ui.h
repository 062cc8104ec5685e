// The window's behaviour: hover, press, click and slider drag over the item list, what each
// widget does to the host, the timer's refresh of the model, showing and the tray. Driven by
// the window procedure on the window thread; reaches the system only through WindowSystem and
// the rest of the host only through UiHost.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/core/state.h"
#include "host/ui/window_model.h"
#include "host/ui/window_paint.h"
#include "host/ui/window_system.h"

namespace zc {

// What the window needs from the rest of the host. Defaults suit a test over a private
// HostStateRecord: one monitor, no network, no clipboard, no registry.
struct UiHost {
    HostStateRecord* state = &HostState;
    // Writes config.json; called with state->lock held.
    std::function<void()> save = [] {};
    std::function<std::string()> newPin = [] { return std::string("000000"); };
    std::function<int()> monitorCount = [] { return 1; };
    std::function<std::string()> captureStatus = [] { return std::string("starting"); };
    std::function<std::vector<std::string>()> lanIPs = [] { return std::vector<std::string>{}; };
    std::function<void(const std::string&)> setClipboard = [](const std::string&) {};
    // Asks the USB tunnel to look for a headset now.
    std::function<void()> usbWake = [] {};
    // Called after each change the window makes to the settings, so the capture loop takes it
    // at once.
    std::function<void()> settingsChanged = [] {};
    // Whether the host starts with Windows, as the registry holds it now.
    std::function<bool()> autostartOn = [] { return false; };
    // Turns starting with Windows on or off; answers the state the registry holds afterwards.
    std::function<bool(bool)> setAutostart = [](bool) { return false; };
    // The folder that holds the log.
    std::function<std::string()> logFolder = [] { return std::string(); };
    // Quitting: stop the encoder process, close the virtual gamepad, end the process.
    std::function<void()> stopEncoder = [] {};
    std::function<void()> closeGamepad = [] {};
    std::function<void(int)> exit = [](int) {};
    std::function<MonoTime()> now = [] { return monoNow(); };
    // Read at each paint: viewers on the hardware video stream, the encoder's line for the
    // status line, and the USB state word.
    std::function<int()> videoViewers = [] { return 0; };
    std::function<std::string()> videoInfo = [] { return std::string(); };
    std::function<std::string()> usbState = [] { return std::string("scanning"); };
};

// Tray menu commands.
enum TrayCommand : int { kTrayOpen = 1, kTrayAutostart = 2, kTrayQuit = 3, kTrayLogFolder = 4 };

class WindowUi {
public:
    WindowUi(WindowSystem& sys, UiHost host);

    // Before the window exists: the DPI (below 96 counts as 96), the registry's autostart
    // state, the monitor count and the item list.
    void prepare(int dpi);
    // Once the window exists: first refresh and the tray icon; shown unless background.
    void start(bool background);

    // Window messages. Coordinates are client pixels.
    void mouseMove(int x, int y);
    void mouseLeave();
    void leftDown(int x, int y);
    void leftUp(int x, int y);
    // True when the pointer should be a hand (over a widget, or dragging).
    bool wantsHandCursor() const { return m_.hoverId != 0 || m_.dragId != 0; }
    void timer();
    void close() { sys_.hideWindow(); }
    void taskbarCreated() { trayAdd(true); }
    void menuCommand(int cmd);

    void doShow();
    void refresh();
    void click(int id);
    void setSlider(int id, int x);
    void trayAdd(bool add);
    // The tray icon's tip for the current PIN.
    std::string trayTip();

    const WindowModel& model() const { return m_; }
    // What paint reads live rather than from the model.
    PaintLive paintLive() const;
    bool autostartEnabled() const { return autostart_; }
    // The mouse-leave notification has been asked for since the pointer came in.
    bool tracking() const { return tracking_; }

private:
    void updateSettings(const std::function<void(HostStateRecord&)>& change);

    WindowSystem& sys_;
    UiHost host_;
    WindowModel m_;
    bool autostart_ = false;
    bool tracking_ = false;
    int64_t prevBytes_ = 0;
    MonoTime prevTime_;
};

}  // namespace zc
