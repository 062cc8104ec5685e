#include "host/ui/window_ui.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/ui/window_paint.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// Records what the behaviour asks of the window.
struct FakeWindow : WindowSystem {
    int repaints = 0, leaveRequests = 0;
    bool captured = false, shown = false, trayAdded = false, trayRemoved = false;
    std::vector<std::string> tips;
    std::vector<std::string> calls;
    std::string opened;
    void repaint() override { ++repaints; }
    void captureMouse() override { captured = true; }
    void releaseMouse() override { captured = false; }
    void trackLeave() override { ++leaveRequests; }
    void showWindow() override { shown = true; }
    void hideWindow() override { shown = false; }
    bool visible() override { return shown; }
    void setTray(bool add, const std::string& tip) override {
        if (add) trayAdded = true;
        tips.push_back(tip);
    }
    void removeTray() override { calls.push_back("removeTray"); }
    void openFolder(const std::string& p) override { opened = p; }
};

struct WindowUiTest : ::testing::Test {
    HostStateRecord st;
    FakeWindow win;
    int saves = 0;
    std::vector<Settings> saved;   // settings as each save found them
    std::vector<std::string> savedPins;
    std::vector<std::string> clipboard;
    std::vector<std::string> calls;
    int pins = 0;
    int monitors = 3;
    bool registry = false;
    int usbWakes = 0;
    int settingsChanges = 0;  // capture loop wakes
    MonoTime clock = MonoTime{} + 1000s;
    SharedBytes picture;
    std::unique_ptr<WindowUi> ui;

    void SetUp() override {
        st.pin = "111111";
        UiHost h;
        h.state = &st;
        // Runs with the lock held, as the real save does: the test would deadlock otherwise.
        h.save = [this] {
            EXPECT_FALSE(st.lock.try_lock());
            ++saves;
            saved.push_back(st.settings);
            savedPins.push_back(st.pin);
        };
        h.newPin = [this] { return std::to_string(222222 + 111111 * pins++); };
        h.monitorCount = [this] { return monitors; };
        h.captureStatus = [] { return std::string("capturing 1920x1080"); };
        h.lanIPs = [] { return std::vector<std::string>{"192.168.1.20"}; };
        h.setClipboard = [this](const std::string& s) { clipboard.push_back(s); };
        h.usbWake = [this] { ++usbWakes; };
        h.settingsChanged = [this] { ++settingsChanges; };
        h.autostartOn = [this] { return registry; };
        h.setAutostart = [this](bool on) {
            registry = on;
            return registry;
        };
        h.logFolder = [] { return std::string("C:\\data\\Zephyrcast"); };
        h.stopEncoder = [this] { calls.push_back("stopEncoder"); };
        h.closeGamepad = [this] { calls.push_back("closeGamepad"); };
        h.exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
        h.now = [this] { return clock; };
        ui = std::make_unique<WindowUi>(win, h);
        ui->prepare(96);
    }
    int centreX(int id) {
        const Item* it = findItem(ui->model(), id);
        return (it->r.L + it->r.R) / 2;
    }
    int centreY(int id) {
        const Item* it = findItem(ui->model(), id);
        return (it->r.T + it->r.B) / 2;
    }
    void clickOn(int id) {
        ui->leftDown(centreX(id), centreY(id));
        ui->leftUp(centreX(id), centreY(id));
    }
};

TEST_F(WindowUiTest, StartShowsUnlessBackgroundAndPutsThePinInTheTip) {
    ui->start(true);
    EXPECT_FALSE(win.shown);
    EXPECT_TRUE(win.trayAdded);
    ASSERT_EQ(win.tips.size(), 1u);
    EXPECT_EQ(win.tips[0], "Zephyrcast - PIN 111111");
    EXPECT_EQ(ui->model().uiPin, "111111");
    EXPECT_EQ(ui->model().uiStatus, "capturing 1920x1080");
    EXPECT_EQ(ui->model().items.size(), 5u + 3 + 3);
    // The timer keeps the model fresh only while the window is shown.
    st.pin = "333333";
    ui->timer();
    EXPECT_EQ(ui->model().uiPin, "111111");
    ui->menuCommand(kTrayOpen);
    EXPECT_TRUE(win.shown);
    EXPECT_EQ(ui->model().uiPin, "333333");
    ui->close();
    EXPECT_FALSE(win.shown);

    WindowUi shownAtStart(win, UiHost{.state = &st});
    shownAtStart.prepare(50);
    EXPECT_EQ(shownAtStart.model().dpi, 96) << "a DPI below 96 counts as 96";
    shownAtStart.start(false);
    EXPECT_TRUE(win.shown);
}

TEST_F(WindowUiTest, ReleasingOutsideThePressedButtonDoesNothing) {
    ui->start(false);
    ui->leftDown(centreX(kCopy), centreY(kCopy));
    EXPECT_EQ(ui->model().pressId, kCopy);
    ui->leftUp(centreX(kNewPin), centreY(kNewPin));
    EXPECT_TRUE(clipboard.empty());
    EXPECT_EQ(st.pin, "111111") << "releasing over another button clicks neither";
    EXPECT_EQ(ui->model().pressId, 0);
    ui->leftDown(centreX(kCopy), centreY(kCopy));
    ui->leftUp(5, 5);
    EXPECT_TRUE(clipboard.empty());
    clickOn(kCopy);
    ASSERT_EQ(clipboard.size(), 1u);
    EXPECT_EQ(clipboard[0], "111111");
    EXPECT_EQ(saves, 0) << "copying changes nothing to save";
}

TEST_F(WindowUiTest, NewPinChangesStateConfigTipAndModel) {
    ui->start(false);
    clickOn(kNewPin);
    EXPECT_EQ(st.pin, "222222");
    ASSERT_EQ(savedPins.size(), 1u);
    EXPECT_EQ(savedPins[0], "222222");
    EXPECT_EQ(win.tips.back(), "Zephyrcast - PIN 222222");
    EXPECT_EQ(ui->model().uiPin, "222222");
    clickOn(kNewPin);
    EXPECT_EQ(st.pin, "333333");
}

TEST_F(WindowUiTest, DraggingResolutionPastBothEndsKeepsTheExtremes) {
    ui->start(false);
    const int y = centreY(kResolution);
    ui->leftDown(centreX(kResolution), y);
    EXPECT_TRUE(win.captured);
    EXPECT_EQ(ui->model().dragId, kResolution);
    EXPECT_EQ(st.settings.MaxW, 2240);
    std::vector<int64_t> seen;
    for (int x = 100; x <= 600; x += 2) {
        ui->mouseMove(x, y + 200);  // far below the track: the capture keeps the drag going
        seen.push_back(st.settings.MaxW);
    }
    EXPECT_EQ(seen.front(), 640);
    EXPECT_EQ(seen.back(), 3840);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i], seen[i - 1]);
        EXPECT_EQ((seen[i] - 640) % 160, 0);
    }
    EXPECT_EQ(saves, int(seen.size()) + 1) << "saved on every move of a drag";
    ui->mouseMove(-3000, y);
    EXPECT_EQ(st.settings.MaxW, 640);
    EXPECT_EQ(ui->model().uiMaxW, 640);
    ui->leftUp(-3000, y);
    EXPECT_FALSE(win.captured);
    EXPECT_EQ(ui->model().dragId, 0);
    EXPECT_EQ(ui->model().hoverId, 0);
    // After the drag, moving over the slider only hovers.
    const int before = saves;
    ui->mouseMove(centreX(kSmoothness), centreY(kSmoothness));
    EXPECT_EQ(ui->model().hoverId, kSmoothness);
    EXPECT_EQ(saves, before);
    EXPECT_TRUE(ui->wantsHandCursor());
}

TEST_F(WindowUiTest, SwitchesMonitorsUsbAndAutostart) {
    ui->start(false);
    clickOn(kControl);
    EXPECT_FALSE(st.control.load());
    EXPECT_FALSE(ui->model().uiControl);
    clickOn(kControl);
    EXPECT_TRUE(st.control.load());

    const int changesBefore = settingsChanges;
    clickOn(kMonitor0 + 2);
    EXPECT_EQ(st.settings.Monitor, 2);
    EXPECT_EQ(saved.back().Monitor, 2);
    EXPECT_EQ(settingsChanges, changesBefore + 1) << "the capture loop takes the new monitor at once";

    clickOn(kUsbBox);
    EXPECT_EQ(usbWakes, 1);

    EXPECT_FALSE(ui->autostartEnabled());
    clickOn(kAutostart);
    EXPECT_TRUE(registry);
    EXPECT_TRUE(ui->autostartEnabled());
    ui->menuCommand(kTrayAutostart);
    EXPECT_FALSE(registry);
    EXPECT_FALSE(ui->autostartEnabled());
}

TEST_F(WindowUiTest, MonitorCountChangeRebuildsTheLayout) {
    ui->start(false);
    monitors = 1;
    ui->refresh();
    EXPECT_NE(findItem(ui->model(), kMonitor0), nullptr);
    EXPECT_EQ(findItem(ui->model(), kMonitor0 + 1), nullptr);
}

TEST_F(WindowUiTest, MbpsDividesByTheTimeReallyElapsed) {
    st.clients = 1;
    ui->start(false);
    st.sentBytes += 1000000;  // 8 Mbit in half a second
    clock += 500ms;
    ui->timer();
    EXPECT_DOUBLE_EQ(ui->model().uiMbps, 16.0);
    // An hour in the tray: the timer skips its refreshes, the counter runs on.
    ui->close();
    for (int i = 0; i < 7200; ++i) {
        clock += 500ms;
        st.sentBytes += 500000;
        ui->timer();
    }
    ui->doShow();
    EXPECT_NEAR(ui->model().uiMbps, 8.0, 1e-9);
    st.clients = 0;
    st.sentBytes += 1000000;
    clock += 500ms;
    ui->timer();
    EXPECT_EQ(ui->model().uiMbps, 0);
}

TEST_F(WindowUiTest, HoverTrackingAndLeave) {
    ui->start(false);
    ui->mouseMove(centreX(kNewPin), centreY(kNewPin));
    ui->mouseMove(centreX(kNewPin) + 1, centreY(kNewPin));
    EXPECT_EQ(win.leaveRequests, 1) << "one leave request per stay";
    EXPECT_EQ(ui->model().hoverId, kNewPin);
    int repaints = win.repaints;
    ui->mouseMove(centreX(kNewPin) + 2, centreY(kNewPin));
    EXPECT_EQ(win.repaints, repaints) << "no repaint when the hovered item stays";
    ui->mouseLeave();
    EXPECT_EQ(ui->model().hoverId, 0);
    EXPECT_FALSE(ui->tracking());
    EXPECT_FALSE(ui->wantsHandCursor());
    ui->mouseMove(1, 1);
    EXPECT_EQ(win.leaveRequests, 2);
}

TEST_F(WindowUiTest, QuitRemovesTheIconThenStopsEncoderAndGamepad) {
    ui->start(true);
    win.calls.clear();
    ui->menuCommand(kTrayLogFolder);
    EXPECT_EQ(win.opened, "C:\\data\\Zephyrcast");
    ui->menuCommand(0);
    EXPECT_TRUE(calls.empty());
    ui->menuCommand(kTrayQuit);
    EXPECT_EQ(win.calls, std::vector<std::string>{"removeTray"});
    EXPECT_EQ(calls, (std::vector<std::string>{"stopEncoder", "closeGamepad", "exit 0"}));
}

// --- what paint draws

const Op* findText(const std::vector<Op>& ops, const std::string& text) {
    for (const Op& o : ops)
        if (o.kind == Op::Text && o.text == text) return &o;
    return nullptr;
}

std::vector<const Op*> opsIn(const std::vector<Op>& ops, Op::Kind k, const UiRect& r) {
    std::vector<const Op*> out;
    for (const Op& o : ops)
        if (o.kind == k && o.x == r.L && o.y == r.T && o.w == r.R - r.L && o.h == r.B - r.T) out.push_back(&o);
    return out;
}

TEST(WindowPaint, PanelTextsAndColours) {
    WindowModel m;
    m.uiMonitorCount = 3;
    layout(m);
    m.uiPin = "123456";
    m.uiIPs = {"10.0.0.2", "192.168.1.4", "172.16.0.9"};
    m.uiMonitor = 1;
    m.hoverId = kMonitor0 + 2;
    m.resText = "1920x1080";
    m.uiStatus = "capturing 1920x1080 at 30 fps";
    m.uiFps = 29.6;
    m.uiMbps = 12.345;
    PaintLive live;
    live.usbState = "ready";
    std::vector<Op> ops = paintOps(m, live, 900, 604);

    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].kind, Op::VGradientRect);
    EXPECT_EQ(ops[0].c1, 0xFF10132Bu);
    EXPECT_EQ(ops[0].c2, 0xFF0A0C18u);
    const Op* pin = findText(ops, "123 456");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->font, Font::Pin);
    EXPECT_EQ(pin->x, 606);
    EXPECT_EQ(pin->w, 866) << "text boxes are scaled from their edges";
    EXPECT_NE(findText(ops, "10.0.0.2    192.168.1.4"), nullptr);
    EXPECT_NE(findText(ops, "Waiting for headset"), nullptr);
    EXPECT_NE(findText(ops, "Waiting for the screen..."), nullptr);
    EXPECT_NE(findText(ops, "USB connected - ready"), nullptr);
    EXPECT_NE(findText(ops, "Monitor 2  -  1920x1080  -  30 fps  -  12.3 Mbit/s  -  capture OK"), nullptr);
    EXPECT_NE(findText(ops, "70%"), nullptr);
    EXPECT_NE(findText(ops, "1600 px"), nullptr);
    EXPECT_NE(findText(ops, "60 fps"), nullptr);
    EXPECT_NE(findText(ops, "Your PC, on your headset  -  v1.9.7"), nullptr);

    // Selected monitor button in the accent gradient, the hovered one lighter, the other plain.
    auto sel = opsIn(ops, Op::FillRRGrad, findItem(m, kMonitor0 + 1)->r);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0]->c1, 0xFF6D7CFFu);
    EXPECT_EQ(sel[0]->c2, 0xFFB65CFFu);
    auto hov = opsIn(ops, Op::FillRR, findItem(m, kMonitor0 + 2)->r);
    ASSERT_EQ(hov.size(), 1u);
    EXPECT_EQ(hov[0]->c1, 0xFF3A4180u);
    auto plain = opsIn(ops, Op::FillRR, findItem(m, kMonitor0)->r);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0]->c1, 0xFF2B3160u);
    EXPECT_EQ(findText(ops, "2")->c1, 0xFFFFFFFFu);
    EXPECT_EQ(findText(ops, "1")->c1, 0xFFC9CEF5u);

    // The whole desktop highlights no button; video viewers put the encoder in the status line.
    m.uiMonitor = kWholeDesktop;
    m.uiClients = 1;
    m.uiIPs.clear();
    m.uiPin = "12345";
    live.videoViewers = 1;
    live.videoInfo = "h264_nvenc 1920x1080";
    ops = paintOps(m, live, 900, 604);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(opsIn(ops, Op::FillRRGrad, findItem(m, kMonitor0 + i)->r).empty());
    EXPECT_NE(findText(ops, "All monitors  -  1920x1080  -  30 fps  -  12.3 Mbit/s  -  h264_nvenc 1920x1080"), nullptr);
    EXPECT_NE(findText(ops, "No network found"), nullptr);
    EXPECT_NE(findText(ops, "Headset connected"), nullptr);
    EXPECT_NE(findText(ops, "12345"), nullptr);
}

TEST(WindowPaint, StatusLineNamesTheCaptureMethod) {
    WindowModel m;
    m.resText = "1920x1080";
    PaintLive live;
    const struct {
        const char* status;
        const char* shown;
    } cases[] = {
        {"capturing with Desktop Duplication", "capture OK (Desktop Duplication)"},
        {"capturing with GDI, method 2", "capture OK (GDI, method 2)"},
        {"capturing with X11 damage", "capture OK (X11 damage)"},
        {"capturing 1920x1080", "capture OK"},
        {"cannot capture the screen: method 3: BitBlt failed (error 5)", "cannot capture the screen: method 3: BitBlt failed (error 5)"},
    };
    for (const auto& c : cases) {
        m.uiStatus = c.status;
        EXPECT_EQ(statusLine(m, live), std::string("Monitor 1  -  1920x1080  -  0 fps  -  0.0 Mbit/s  -  ") + c.shown);
    }
    live.videoViewers = 1;
    live.videoInfo = "video: h264_amf";
    m.uiStatus = "capturing with GDI, method 0";
    EXPECT_EQ(statusLine(m, live), "Monitor 1  -  1920x1080  -  0 fps  -  0.0 Mbit/s  -  video: h264_amf");
}

TEST(WindowPaint, SliderKnobStaysOnTheTrack) {
    WindowModel m;
    layout(m);
    const Item& f = *findItem(m, kSmoothness);
    const int c = (f.r.T + f.r.B) / 2;
    struct Case {
        int64_t fps;
        int knobX;
        bool filled;
    };
    const Case cases[] = {{10, f.tx1, false}, {90, f.tx2, true}, {120, f.tx2, true}, {0, f.tx1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fps);
        m.uiFPS = k.fps;
        std::vector<Op> ops = paintOps(m, PaintLive{}, 900, 604);
        int knobs = 0;
        for (const Op& o : ops)
            if (o.kind == Op::Circle && o.y == c && o.r == 9) {
                EXPECT_EQ(o.x, k.knobX);
                ++knobs;
            }
        EXPECT_EQ(knobs, 1);
        bool filled = false;
        for (const Op& o : ops)
            if (o.kind == Op::FillRRGrad && o.x == f.tx1 && o.y == c - 3) {
                filled = true;
                EXPECT_LE(o.x + o.w, f.tx2);
            }
        EXPECT_EQ(filled, k.filled);
        EXPECT_NE(findText(ops, std::to_string(k.fps) + " fps"), nullptr) << "the value text shows what is stored";
    }
}

TEST(WindowPaint, UsbBoxLooks) {
    struct Case {
        const char* state;
        uint32_t colour;
        const char* text;
    };
    const Case cases[] = {{"error", 0xFFFF6B6B, "USB error - replug the cable"},
                          {"noadb", 0xFFFF6B6B, "USB tools missing - reinstall"},
                          {"ready", 0xFF3DDC97, "USB connected - ready"},
                          {"unauth", 0xFFFFB84D, "USB: tap Allow in the headset"},
                          {"scanning", 0xFF6F76A8, "USB: looking for headset..."},
                          {"none", 0xFF6F76A8, "USB: plug the headset in"},
                          {"", 0xFF6F76A8, "USB: plug the headset in"}};
    for (const Case& c : cases) {
        UsbLook l = usbLook(c.state);
        EXPECT_EQ(l.colour, c.colour) << c.state;
        EXPECT_STREQ(l.text, c.text);
    }
    EXPECT_EQ(gdiColor(0xFF10132B), 0x002B1310u);
}

}  // namespace
}  // namespace zc
