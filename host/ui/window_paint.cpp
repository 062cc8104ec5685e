#include "host/ui/window_paint.h"

#include <fmt/format.h>

#include "host/core/state.h"

namespace zc {

UsbLook usbLook(const std::string& state) {
    if (state == "error") return {argb::kRed, "USB error - replug the cable"};
    if (state == "noadb") return {argb::kRed, "USB tools missing - reinstall"};
    if (state == "ready") return {argb::kGreen, "USB connected - ready"};
    if (state == "unauth") return {argb::kAmber, "USB: tap Allow in the headset"};
    if (state == "scanning") return {argb::kMuted, "USB: looking for headset..."};
    return {argb::kMuted, "USB: plug the headset in"};
}

std::string statusLine(const WindowModel& m, const PaintLive& live) {
    std::string status = m.uiStatus;
    // The window names the capture method too, so a user can see whether the PC's fast path
    // is in use: "capture OK (Desktop Duplication)".
    if (status.rfind("capturing with ", 0) == 0) status = "capture OK (" + status.substr(15) + ")";
    else if (status.rfind("capturing", 0) == 0) status = "capture OK";
    if (live.videoViewers > 0) status = live.videoInfo;
    std::string mon = m.uiMonitor == kWholeDesktop ? std::string("All monitors") : fmt::format("Monitor {}", m.uiMonitor + 1);
    return fmt::format("{}  -  {}  -  {:.0f} fps  -  {:.1f} Mbit/s  -  {}", mon, m.resText, m.uiFps, m.uiMbps, status);
}

namespace {

class Painter {
public:
    Painter(const WindowModel& m, std::vector<Op>& ops) : m_(m), ops_(ops) {}

    int32_t s(int64_t v) const { return scaled(v, m_.dpi); }

    void fillRR(int x, int y, int w, int h, int r, uint32_t c) { push({Op::FillRR, x, y, w, h, r, c}); }
    void fillRRGrad(int x, int y, int w, int h, int r, uint32_t c1, uint32_t c2) {
        push({Op::FillRRGrad, x, y, w, h, r, c1, c2});
    }
    void circle(int cx, int cy, int r, uint32_t c) { push({Op::Circle, cx, cy, 0, 0, r, c}); }
    void textR(const std::string& str, int L, int T, int R, int B, Font f, uint32_t c, bool centred = false) {
        Op o{Op::Text, L, T, R, B, 0, c};
        o.text = str;
        o.font = f;
        o.centred = centred;
        push(std::move(o));
    }
    void text(const std::string& str, int x, int y, int w, int h, Font f, uint32_t c, bool centred = false) {
        textR(str, s(x), s(y), s(x + w), s(y + h), f, c, centred);
    }
    void card(int x, int y, int w, int h) {
        fillRR(s(x), s(y), s(w), s(h), s(16), argb::kBorder);
        fillRR(s(x) + 1, s(y) + 1, s(w) - 2, s(h) - 2, s(15), argb::kCard);
    }

    void button(int id, const std::string& label) {
        const Item* it = findItem(m_, id);
        if (!it) return;
        const UiRect& r = it->r;
        const bool hover = m_.hoverId == id, pressed = m_.pressId == id;
        uint32_t c = hover && pressed ? argb::kButtonPressed : hover ? argb::kButtonHover : argb::kCard;
        fillRR(r.L, r.T, r.R - r.L, r.B - r.T, s(10), argb::kBorder);
        fillRR(r.L + 1, r.T + 1, r.R - r.L - 2, r.B - r.T - 2, s(9), c);
        textR(label, r.L, r.T, r.R, r.B, Font::Body, argb::kBody, true);
    }

    void toggle(int id, const std::string& label, bool on) {
        const Item* it = findItem(m_, id);
        if (!it) return;
        const UiRect& r = it->r;
        const int sw = s(42), sh = s(24), k = sh / 2;
        const int x = r.R - sw, y = r.T + (r.B - r.T - sh) / 2;
        if (on) {
            fillRRGrad(x, y, sw, sh, k, argb::kAccent1, argb::kAccent2);
            circle(r.R - k, y + k, k - s(3), argb::kWhite);
        } else {
            fillRR(x, y, sw, sh, k, argb::kTrack);
            circle(x + k, y + k, k - s(3), argb::kKnobOff);
        }
        textR(label, r.L, r.T, x - s(8), r.B, Font::Body, m_.hoverId == id ? argb::kWhite : argb::kBody);
    }

    void slider(int id, const std::string& caption, int64_t v, const std::string& valueText) {
        const Item* it = findItem(m_, id);
        if (!it) return;
        const UiRect& r = it->r;
        const int c = (r.T + r.B) / 2, th = s(6), hh = th / 2;
        fillRR(it->tx1, c - hh, it->tx2 - it->tx1, th, hh, argb::kTrack);
        const int p = sliderFill(*it, v);
        const int kx = it->tx1 + p;
        if (p > th) fillRRGrad(it->tx1, c - hh, p, th, hh, argb::kAccent1, argb::kAccent2);
        if (m_.hoverId == id || m_.dragId == id) circle(kx, c, s(13), argb::kHalo);
        circle(kx, c, s(9), argb::kWhite);
        circle(kx, c, s(5), argb::kAccent1);
        textR(caption, s(44), r.T, s(160), r.B, Font::Body, argb::kSliderCaption);
        textR(valueText, r.R + s(12), r.T, s(556), r.B, Font::Body, argb::kWhite);
    }

    void usbBox(const std::string& state) {
        const Item* it = findItem(m_, kUsbBox);
        if (!it) return;
        const UiRect& r = it->r;
        const UsbLook look = usbLook(state);
        fillRR(r.L, r.T, r.R - r.L, r.B - r.T, s(10), argb::kBorder);
        fillRR(r.L + 1, r.T + 1, r.R - r.L - 2, r.B - r.T - 2, s(9),
               m_.hoverId == kUsbBox ? argb::kUsbHover : argb::kUsbFill);
        const int cy = r.T + (r.B - r.T) / 2;
        circle(r.L + s(20), cy, s(5), look.colour);
        circle(r.L + s(20), cy, s(9), (look.colour & 0x00FFFFFF) | 0x30000000);
        textR(look.text, r.L + s(38), r.T, r.R, r.B, Font::Body, argb::kBody);
    }

    void push(Op o) { ops_.push_back(std::move(o)); }

private:
    const WindowModel& m_;
    std::vector<Op>& ops_;
};

}  // namespace

std::vector<Op> paintOps(const WindowModel& m, const PaintLive& live, int W, int H) {
    std::vector<Op> ops;
    Painter p(m, ops);
    auto s = [&](int64_t v) { return p.s(v); };

    p.push({Op::VGradientRect, 0, 0, W, H, 0, argb::kBgTop, argb::kBgBottom});
    p.circle(W - s(60), -s(40), s(260), argb::kGlow);

    p.push({Op::Icon, s(24), s(14), s(40), s(40)});
    p.text("Zephyrcast", 76, 12, 300, 28, Font::Title, argb::kWhite);
    p.text(fmt::format("Your PC, on your headset  -  v{}", kHostVersion), 76, 38, 360, 18, Font::Caption, argb::kCaption);

    p.fillRR(s(680), s(18), s(196), s(32), s(16), argb::kBorder);
    p.fillRR(s(680) + 1, s(18) + 1, s(196) - 2, s(32) - 2, s(15), argb::kCard);
    const bool connected = m.uiClients >= 1;
    p.circle(s(700), s(34), s(5), connected ? argb::kGreen : argb::kAmber);
    p.circle(s(700), s(34), s(9), connected ? 0x303DDC97 : 0x30FFB84D);
    p.text(connected ? "Headset connected" : "Waiting for headset", 716, 18, 152, 32, Font::Body, argb::kBody);

    const UiRect& pr = m.previewRect;
    p.fillRR(pr.L - 1, pr.T - 1, pr.R - pr.L + 2, pr.B - pr.T + 2, s(13), argb::kBorder);
    if (!m.previewPix.empty()) {
        p.push({Op::Preview, pr.L, pr.T, m.previewW, m.previewH});
    } else {
        p.fillRR(pr.L, pr.T, pr.R - pr.L, pr.B - pr.T, s(12), argb::kPlaceholder);
        p.textR("Waiting for the screen...", pr.L, pr.T, pr.R, pr.B, Font::Body, argb::kMuted, true);
    }

    p.text(statusLine(m, live), 28, 386, 536, 20, Font::Caption, argb::kCaption);

    p.card(24, 412, 540, 168);
    p.text("STREAM", 44, 424, 200, 16, Font::Caption, argb::kCaption);
    p.slider(kSharpness, "Sharpness", m.uiQuality, fmt::format("{}%", m.uiQuality));
    p.slider(kResolution, "Resolution", m.uiMaxW, fmt::format("{} px", m.uiMaxW));
    p.slider(kSmoothness, "Smoothness", m.uiFPS, fmt::format("{} fps", m.uiFPS));

    p.card(588, 76, 288, 196);
    p.text("PAIR CODE", 608, 92, 200, 16, Font::Caption, argb::kCaption);
    p.text(pinText(m.uiPin), 606, 110, 260, 60, Font::Pin, argb::kWhite);
    p.fillRRGrad(s(608), s(172), s(48), s(4), s(2), argb::kAccent1, argb::kAccent2);
    p.button(kNewPin, "New PIN");
    p.button(kCopy, "Copy");

    p.card(588, 288, 288, 112);
    p.text("THIS PC", 608, 302, 200, 16, Font::Caption, argb::kCaption);
    p.text(ipsText(m.uiIPs), 608, 320, 260, 22, Font::Body, argb::kWhite);
    p.usbBox(live.usbState);

    p.card(588, 416, 288, 164);
    p.text("OPTIONS", 608, 428, 200, 16, Font::Caption, argb::kCaption);
    p.toggle(kControl, "Headset controls this PC", m.uiControl);
    p.toggle(kAutostart, "Start with Windows", live.autostart);
    p.text("Monitor", 608, 524, 100, 30, Font::Body, argb::kBody);
    for (int i = 0; i < kMaxMonitorButtons; ++i) {
        const Item* it = findItem(m, kMonitor0 + i);
        if (!it) break;
        const UiRect& r = it->r;
        uint32_t label = argb::kSliderCaption;
        if (m.uiMonitor == i) {
            p.fillRRGrad(r.L, r.T, r.R - r.L, r.B - r.T, s(8), argb::kAccent1, argb::kAccent2);
            label = argb::kWhite;
        } else {
            p.fillRR(r.L, r.T, r.R - r.L, r.B - r.T, s(8), m.hoverId == it->id ? argb::kMonitorHover : argb::kTrack);
        }
        p.textR(std::to_string(i + 1), r.L, r.T, r.R, r.B, Font::Body, label, true);
    }
    return ops;
}

}  // namespace zc
