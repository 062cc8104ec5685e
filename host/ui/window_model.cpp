#include "host/ui/window_model.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace zc {

void layout(WindowModel& m) {
    const int d = m.dpi;
    auto s = [d](int64_t v) { return scaled(v, d); };
    auto plain = [&](int id, int L, int T, int R, int B) {
        Item it;
        it.id = id;
        it.r = {s(L), s(T), s(R), s(B)};
        return it;
    };
    m.items.clear();
    m.items.push_back(plain(kNewPin, 608, 184, 726, 220));
    m.items.push_back(plain(kCopy, 738, 184, 856, 220));
    m.items.push_back(plain(kUsbBox, 608, 344, 856, 382));
    m.items.push_back(plain(kControl, 608, 452, 856, 480));
    m.items.push_back(plain(kAutostart, 608, 488, 856, 516));
    const int n = std::min(std::max(m.uiMonitorCount, 0), kMaxMonitorButtons);
    const int w = 150 / std::max(n, 1);
    for (int i = 0; i < n; ++i) m.items.push_back(plain(kMonitor0 + i, 716 + i * w, 524, 712 + (i + 1) * w, 554));
    auto slider = [&](int id, int T, int B, int mn, int mx, int step) {
        Item it = plain(id, 170, T, 470, B);
        it.min = mn;
        it.max = mx;
        it.step = step;
        it.tx1 = s(170) + s(8);
        it.tx2 = s(470) - s(8);
        it.isSlider = true;
        m.items.push_back(it);
    };
    slider(kSharpness, 452, 480, 20, 95, 1);
    slider(kResolution, 490, 518, 640, 3840, 160);
    slider(kSmoothness, 528, 556, 10, 90, 5);
    m.previewRect = {s(24), s(76), s(564), s(380)};
}

int hitTest(const WindowModel& m, int x, int y) {
    for (const Item& it : m.items)
        if (it.r.L <= x && x < it.r.R && it.r.T <= y && y < it.r.B) return it.id;
    return 0;
}

const Item* findItem(const WindowModel& m, int id) {
    for (const Item& it : m.items)
        if (it.id == id) return &it;
    return nullptr;
}

std::vector<Point> rrPoints(int x, int y, int w, int h, int r) {
    // A radius over half a side would make neighbouring arcs cross; cut to fit it draws a pill.
    if (h < 2 * r) r = h / 2;
    if (w < 2 * r) r = w / 2;
    const double kDeg = 3.14159265358979323846 / 180.0;
    struct Arc {
        int cx, cy, start;
    };
    const Arc arcs[4] = {{x + w - r, y + r, -90}, {x + w - r, y + h - r, 0}, {x + r, y + h - r, 90}, {x + r, y + r, 180}};
    std::vector<Point> pts;
    pts.reserve(44);
    for (const Arc& a : arcs) {
        for (int k = 0; k <= 10; ++k) {
            double ang = (a.start + k * 9) * kDeg;
            pts.push_back({int32_t(std::trunc(std::cos(ang) * r + a.cx + 0.5)),
                           int32_t(std::trunc(std::sin(ang) * r + a.cy + 0.5))});
        }
    }
    return pts;
}

int64_t sliderValue(const Item& it, int x) {
    double f = it.tx2 != it.tx1 ? double(x - it.tx1) / double(it.tx2 - it.tx1) : 0.0;
    f = std::clamp(f, 0.0, 1.0);
    double t = std::round(f * (it.max - it.min) / it.step);  // halves away from zero
    return int64_t(it.step) * int64_t(t) + it.min;
}

int sliderFill(const Item& it, int64_t v) {
    if (it.max <= it.min) return 0;
    v = std::clamp<int64_t>(v, it.min, it.max);
    return int(std::trunc(double(v - it.min) / double(it.max - it.min) * double(it.tx2 - it.tx1)));
}

std::string pinText(const std::string& pin) {
    if (pin.size() != 6) return pin;
    return pin.substr(0, 3) + " " + pin.substr(3);
}

std::string ipsText(const std::vector<std::string>& ips) {
    if (ips.empty()) return "No network found";
    if (ips.size() == 1) return ips[0];
    return ips[0] + "    " + ips[1];
}

namespace {

struct Decoded {
    int w = 0, h = 0;
    std::vector<uint8_t> bgrx;
};

bool decode(const Bytes& jpeg, Decoded& out) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &sub, &cs) == 0 && w > 0 &&
              h > 0;
    if (ok) {
        out.w = w;
        out.h = h;
        out.bgrx.assign(size_t(w) * size_t(h) * 4, 0);
        ok = tjDecompress2(tj, jpeg.data(), (unsigned long)jpeg.size(), out.bgrx.data(), w, w * 4, h, TJPF_BGRX, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

}  // namespace

bool buildPreview(WindowModel& m, const SharedBytes& jpeg) {
    if (!jpeg) {
        m.previewPix.clear();
        m.previewW = m.previewH = 0;
        return true;
    }
    Decoded img;
    if (jpeg->empty() || !decode(*jpeg, img)) return false;
    const int64_t sw = img.w, sh = img.h;
    m.resText = fmt::format("{}x{}", sw, sh);
    const int pw = m.previewRect.R - m.previewRect.L, ph = m.previewRect.B - m.previewRect.T;
    if (pw <= 0 || ph <= 0) return false;
    int64_t dw = pw, dh = sh * pw / sw;
    if (dh > ph) {
        dw = sw * ph / sh;
        dh = ph;
    }
    std::vector<uint8_t> pix(size_t(pw) * size_t(ph) * 4);
    for (size_t i = 0; i < pix.size(); i += 4) {
        pix[i] = 30;
        pix[i + 1] = 14;
        pix[i + 2] = 12;
        pix[i + 3] = 255;
    }
    const int64_t top = (ph - dh) / 2, left = (pw - dw) / 2;
    const uint8_t* src = img.bgrx.data();
    for (int64_t i = 0; i < dh; ++i) {
        const int64_t y0 = std::min(i * sh / dh, sh - 1), y1 = std::min((i * sh + sh / 2) / dh, sh - 1);
        uint8_t* row = pix.data() + size_t((top + i) * pw + left) * 4;
        for (int64_t j = 0; j < dw; ++j) {
            const int64_t x0 = std::min(j * sw / dw, sw - 1), x1 = std::min((j * sw + sw / 2) / dw, sw - 1);
            const uint8_t* a = src + (y0 * sw + x0) * 4;
            const uint8_t* b = src + (y0 * sw + x1) * 4;
            const uint8_t* c = src + (y1 * sw + x0) * 4;
            const uint8_t* e = src + (y1 * sw + x1) * 4;
            for (int ch = 0; ch < 3; ++ch) row[j * 4 + ch] = uint8_t((a[ch] + b[ch] + c[ch] + e[ch]) / 4);
        }
    }
    // Corners rounded to the frame around the preview, blended into the card colour over one pixel.
    const double rad = scaled(12, m.dpi);
    const int k[3] = {42, 22, 17};
    for (int y = 0; y < ph; ++y) {
        const double v = y + 0.5;
        const double dy = v < rad ? rad - v : (v > ph - rad ? v - (ph - rad) : 0);
        if (dy == 0) continue;
        for (int x = 0; x < pw; ++x) {
            const double u = x + 0.5;
            const double dx = u < rad ? rad - u : (u > pw - rad ? u - (pw - rad) : 0);
            if (dx == 0) continue;
            double o = rad - std::hypot(dx, dy) + 0.5;
            if (o >= 1) continue;
            o = std::max(o, 0.0);
            uint8_t* p = pix.data() + (size_t(y) * pw + x) * 4;
            for (int ch = 0; ch < 3; ++ch) p[ch] = uint8_t(std::trunc(p[ch] * o + k[ch] * (1 - o)));
        }
    }
    m.previewPix = std::move(pix);
    m.previewW = pw;
    m.previewH = ph;
    return true;
}

}  // namespace zc
