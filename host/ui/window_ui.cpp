#include "host/ui/window_ui.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zc {

WindowUi::WindowUi(WindowSystem& sys, UiHost host) : sys_(sys), host_(std::move(host)), prevTime_(host_.now()) {}

void WindowUi::prepare(int dpi) {
    m_.dpi = std::max(dpi, 96);
    autostart_ = host_.autostartOn();
    m_.uiMonitorCount = host_.monitorCount();
    layout(m_);
}

void WindowUi::start(bool background) {
    refresh();
    trayAdd(true);
    if (!background) doShow();
}

void WindowUi::mouseMove(int x, int y) {
    if (!tracking_) {
        sys_.trackLeave();
        tracking_ = true;
    }
    if (m_.dragId != 0) {
        setSlider(m_.dragId, x);
        sys_.repaint();
        return;
    }
    int id = hitTest(m_, x, y);
    if (id != m_.hoverId) {
        m_.hoverId = id;
        sys_.repaint();
    }
}

void WindowUi::mouseLeave() {
    tracking_ = false;
    m_.hoverId = 0;
    sys_.repaint();
}

void WindowUi::leftDown(int x, int y) {
    int id = hitTest(m_, x, y);
    const Item* it = findItem(m_, id);
    if (it && it->isSlider) {
        m_.dragId = id;
        sys_.captureMouse();
        setSlider(id, x);
    } else {
        m_.pressId = id;
    }
    sys_.repaint();
}

void WindowUi::leftUp(int x, int y) {
    sys_.releaseMouse();
    if (m_.dragId != 0) {
        m_.dragId = 0;
        m_.hoverId = hitTest(m_, x, y);
    } else if (m_.pressId != 0 && hitTest(m_, x, y) == m_.pressId) {
        int id = m_.pressId;
        m_.pressId = 0;
        click(id);
    }
    m_.pressId = 0;
    sys_.repaint();
}

void WindowUi::timer() {
    if (sys_.visible()) refresh();
}

void WindowUi::doShow() {
    sys_.showWindow();
    refresh();
}

void WindowUi::updateSettings(const std::function<void(HostStateRecord&)>& change) {
    HostStateRecord& st = *host_.state;
    std::lock_guard<std::mutex> g(st.lock);
    change(st);
    host_.save();
    host_.settingsChanged();
}

void WindowUi::refresh() {
    HostStateRecord& st = *host_.state;
    m_.uiClients = st.clients.load();
    // The timer's refresh is skipped while the window is hidden or minimised, so the time since
    // the previous reading may be far more than one timer period.
    const int64_t bytes = st.sentBytes.load();
    const MonoTime now = host_.now();
    const double secs = std::chrono::duration<double>(now - prevTime_).count();
    m_.uiMbps = secs > 0 ? double(bytes - prevBytes_) * 8 / 1000000.0 / secs : 0;
    prevBytes_ = bytes;
    prevTime_ = now;
    SharedBytes pic;
    {
        std::lock_guard<std::mutex> g(st.lock);
        m_.uiFps = st.fps;
        m_.uiPin = st.pin;
        m_.uiControl = st.control.load();
        m_.uiMonitor = st.settings.Monitor;
        m_.uiQuality = st.settings.Quality;
        m_.uiMaxW = st.settings.MaxW;
        m_.uiFPS = st.settings.FPS;
        pic = st.lastPicture;
    }
    if (m_.uiClients == 0) m_.uiMbps = 0;
    m_.uiStatus = host_.captureStatus();
    m_.uiIPs = host_.lanIPs();
    int n = host_.monitorCount();
    if (n != m_.uiMonitorCount) {
        m_.uiMonitorCount = n;
        layout(m_);
    }
    buildPreview(m_, pic);
    sys_.repaint();
}

void WindowUi::setSlider(int id, int x) {
    if (id != kSharpness && id != kResolution && id != kSmoothness) return;
    const Item* it = findItem(m_, id);
    if (!it) return;
    const int64_t v = sliderValue(*it, x);
    if (id == kSharpness) {
        m_.uiQuality = v;
        updateSettings([v](HostStateRecord& st) { st.settings.Quality = v; });
    } else if (id == kResolution) {
        m_.uiMaxW = v;
        updateSettings([v](HostStateRecord& st) { st.settings.MaxW = v; });
    } else {
        m_.uiFPS = v;
        updateSettings([v](HostStateRecord& st) { st.settings.FPS = v; });
    }
}

void WindowUi::click(int id) {
    switch (id) {
    case kNewPin: {
        const std::string pin = host_.newPin();
        updateSettings([&pin](HostStateRecord& st) { st.pin = pin; });
        trayAdd(false);
        refresh();
        break;
    }
    case kCopy: {
        std::string pin;
        {
            std::lock_guard<std::mutex> g(host_.state->lock);
            pin = host_.state->pin;
        }
        host_.setClipboard(pin);
        break;
    }
    case kUsbBox:
        host_.usbWake();
        break;
    case kControl: {
        m_.uiControl = !m_.uiControl;
        const bool on = m_.uiControl;
        updateSettings([on](HostStateRecord& st) { st.control = on; });
        break;
    }
    case kAutostart:
        autostart_ = host_.setAutostart(!autostart_);
        break;
    default:
        if (id >= kMonitor0 && id < kMonitor0 + kMaxMonitorButtons) {
            const int64_t mon = id - kMonitor0;
            m_.uiMonitor = mon;
            updateSettings([mon](HostStateRecord& st) { st.settings.Monitor = mon; });
        }
        break;
    }
    sys_.repaint();
}

std::string WindowUi::trayTip() {
    std::lock_guard<std::mutex> g(host_.state->lock);
    return "Zephyrcast - PIN " + host_.state->pin;
}

void WindowUi::trayAdd(bool add) { sys_.setTray(add, trayTip()); }

PaintLive WindowUi::paintLive() const {
    PaintLive l;
    l.videoViewers = host_.videoViewers();
    if (l.videoViewers > 0) l.videoInfo = host_.videoInfo();
    l.autostart = autostart_;
    l.usbState = host_.usbState();
    return l;
}

void WindowUi::menuCommand(int cmd) {
    switch (cmd) {
    case kTrayOpen:
        doShow();
        break;
    case kTrayAutostart:
        autostart_ = host_.setAutostart(!autostart_);
        sys_.repaint();
        break;
    case kTrayLogFolder:
        sys_.openFolder(host_.logFolder());
        break;
    case kTrayQuit:
        sys_.removeTray();
        host_.stopEncoder();
        host_.closeGamepad();
        host_.exit(0);
        break;
    default:
        break;
    }
}

}  // namespace zc
