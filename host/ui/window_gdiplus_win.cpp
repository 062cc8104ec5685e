/*
 * Loads GDI+ at run time by function name and paints the window's list of drawing operations with
 * it and with plain GDI. startGdiplus binds every needed function into one global table and starts
 * the library. renderOps then uses that table to draw each Op as an anti-aliased gradient, rounded
 * rectangle or circle, and draws text, the icon and the preview through GDI. Each brush lives for
 * one shape, and the graphics object for one render call.
 */
#include <windows.h>

#include "base/text_win.h"
#include "host/ui/window_render_win.h"

namespace zc {
namespace {

// The few functions of the GDI+ flat interface the window draws with, bound by name.
using GpStatus = int;
struct GpPointI {
    INT X, Y;
};
// The argument block GdiplusStartup reads; startGdiplus fills it with version 1 and no callback.
struct GpStartupInput {
    UINT32 version;
    void* debugCallback;
    BOOL suppressBackgroundThread;
    BOOL suppressExternalCodecs;
};
constexpr int kSmoothingAntiAlias = 4;
constexpr int kFillModeAlternate = 0;
constexpr int kWrapModeTile = 0;

// Each pointer stays null until startGdiplus binds it. ready turns true only after all of them are
// bound and GdiplusStartup succeeded.
struct Gdip {
    GpStatus(WINAPI* startup)(ULONG_PTR*, const GpStartupInput*, void*) = nullptr;
    GpStatus(WINAPI* createFromHDC)(HDC, void**) = nullptr;
    GpStatus(WINAPI* setSmoothingMode)(void*, int) = nullptr;
    GpStatus(WINAPI* deleteGraphics)(void*) = nullptr;
    GpStatus(WINAPI* createSolidFill)(UINT32, void**) = nullptr;
    GpStatus(WINAPI* createLineBrushI)(const GpPointI*, const GpPointI*, UINT32, UINT32, int, void**) = nullptr;
    GpStatus(WINAPI* fillPolygonI)(void*, void*, const GpPointI*, INT, int) = nullptr;
    GpStatus(WINAPI* fillEllipseI)(void*, void*, INT, INT, INT, INT) = nullptr;
    GpStatus(WINAPI* fillRectangleI)(void*, void*, INT, INT, INT, INT) = nullptr;
    GpStatus(WINAPI* deleteBrush)(void*) = nullptr;
    ULONG_PTR token = 0;
    bool ready = false;
};
// One table for the process; once ready is set, later calls to startGdiplus return early.
Gdip g_gdip;

// Binds one exported function into fn by its name, and returns false when the DLL lacks it.
template <class F>
bool bind(HMODULE m, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
}

// One shape's brush, deleted when the shape is drawn.
class Brush {
public:
    // A failed create leaves a null brush. Callers check get() before drawing, and the destructor
    // then deletes nothing.
    static Brush solid(UINT32 argb) {
        Brush b;
        if (g_gdip.createSolidFill(argb, &b.p_) != 0) b.p_ = nullptr;
        return b;
    }
    static Brush line(int x1, int y1, int x2, int y2, UINT32 c1, UINT32 c2) {
        Brush b;
        GpPointI a{x1, y1}, e{x2, y2};
        if (g_gdip.createLineBrushI(&a, &e, c1, c2, kWrapModeTile, &b.p_) != 0) b.p_ = nullptr;
        return b;
    }
    // Moving hands the handle over and nulls the source, so only one Brush deletes it. The
    // user-declared move also removes the implicit copy.
    Brush(Brush&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Brush() {
        if (p_) g_gdip.deleteBrush(p_);
    }
    void* get() const { return p_; }

private:
    Brush() = default;
    void* p_ = nullptr;
};

// Fills the rounded rectangle given by rrPoints as a polygon; a brush that failed to create draws
// nothing.
void fillPoly(void* g, const Brush& b, int x, int y, int w, int h, int r) {
    if (!b.get()) return;
    std::vector<Point> pts = rrPoints(x, y, w, h, r);
    std::vector<GpPointI> gp(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) gp[i] = {pts[i].x, pts[i].y};
    g_gdip.fillPolygonI(g, b.get(), gp.data(), INT(gp.size()), kFillModeAlternate);
}

// A negative height asks CreateFont for the character height rather than the cell height.
HFONT font(const wchar_t* face, int height, int weight) {
    return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, 1, 0, 0, 5, 0, face);
}

}  // namespace

bool startGdiplus(std::string* err) {
    if (g_gdip.ready) return true;
    HMODULE m = LoadLibraryW(L"gdiplus.dll");
    if (!m) {
        if (err) *err = "gdiplus.dll: " + winErrorText(GetLastError());
        return false;
    }
    Gdip& d = g_gdip;
    // The && chain stops at the first name that is not found.
    bool ok = bind(m, "GdiplusStartup", d.startup) && bind(m, "GdipCreateFromHDC", d.createFromHDC) &&
              bind(m, "GdipSetSmoothingMode", d.setSmoothingMode) && bind(m, "GdipDeleteGraphics", d.deleteGraphics) &&
              bind(m, "GdipCreateSolidFill", d.createSolidFill) && bind(m, "GdipCreateLineBrushI", d.createLineBrushI) &&
              bind(m, "GdipFillPolygonI", d.fillPolygonI) && bind(m, "GdipFillEllipseI", d.fillEllipseI) &&
              bind(m, "GdipFillRectangleI", d.fillRectangleI) && bind(m, "GdipDeleteBrush", d.deleteBrush);
    if (!ok) {
        if (err) *err = "gdiplus.dll lacks a drawing function";
        return false;
    }
    GpStartupInput in{1, nullptr, FALSE, FALSE};
    // Status 0 is success; any other status is reported in err.
    GpStatus st = d.startup(&d.token, &in, nullptr);
    if (st != 0) {
        if (err) *err = "GdiplusStartup status " + std::to_string(st);
        return false;
    }
    d.ready = true;
    return true;
}

HFONT Fonts::get(Font f) const {
    switch (f) {
    case Font::Title: return title;
    case Font::Caption: return caption;
    case Font::Pin: return pin;
    default: return body;
    }
}

// Sizes go through scaled with the window's dpi. Weights 600 and 700 make the title, caption and
// PIN heavier than the 400 body text.
Fonts createFonts(int dpi) {
    Fonts f;
    f.title = font(L"Segoe UI Semibold", scaled(22, dpi), 600);
    f.body = font(L"Segoe UI", scaled(15, dpi), 400);
    f.caption = font(L"Segoe UI Semibold", scaled(12, dpi), 600);
    f.pin = font(L"Segoe UI", scaled(52, dpi), 700);
    return f;
}

// Without a graphics object the shape ops are skipped, while text, the icon and the preview still
// draw through GDI.
void renderOps(HDC dc, const std::vector<Op>& ops, const Fonts& fonts, HICON icon, const WindowModel& m) {
    void* g = nullptr;
    if (g_gdip.createFromHDC(dc, &g) != 0) g = nullptr;
    if (g) g_gdip.setSmoothingMode(g, kSmoothingAntiAlias);
    for (const Op& o : ops) {
        switch (o.kind) {
        case Op::VGradientRect:
            if (g) {
                Brush b = Brush::line(o.x, o.y, o.x, o.y + o.h, o.c1, o.c2);
                if (b.get()) g_gdip.fillRectangleI(g, b.get(), o.x, o.y, o.w, o.h);
            }
            break;
        case Op::FillRR:
            if (g) fillPoly(g, Brush::solid(o.c1), o.x, o.y, o.w, o.h, o.r);
            break;
        case Op::FillRRGrad:
            // This gradient runs along the diagonal from top-left to bottom-right, unlike the
            // top-to-bottom one of VGradientRect.
            if (g) fillPoly(g, Brush::line(o.x, o.y, o.x + o.w, o.y + o.h, o.c1, o.c2), o.x, o.y, o.w, o.h, o.r);
            break;
        case Op::Circle:
            if (g) {
                Brush b = Brush::solid(o.c1);
                // o.x and o.y are the centre and o.r the radius, turned into a bounding box of 2r
                // by 2r.
                if (b.get()) g_gdip.fillEllipseI(g, b.get(), o.x - o.r, o.y - o.r, 2 * o.r, 2 * o.r);
            }
            break;
        case Op::Text: {
            std::wstring w = widen(o.text);
            // RECT takes o.w and o.h as its right and bottom edges, not as sizes.
            RECT rc{o.x, o.y, o.w, o.h};
            SelectObject(dc, fonts.get(o.font));
            SetTextColor(dc, gdiColor(o.c1));
            DrawTextW(dc, w.c_str(), -1, &rc, (o.centred ? DT_CENTER : DT_LEFT) | 0x824);
            break;
        }
        case Op::Icon:
            if (icon) DrawIconEx(dc, o.x, o.y, icon, o.w, o.h, 0, nullptr, DI_NORMAL);
            break;
        case Op::Preview: {
            // Needs exactly four bytes per pixel. For example, 320 by 180 needs 230400 bytes; any
            // other size draws nothing.
            if (m.previewPix.size() != size_t(m.previewW) * size_t(m.previewH) * 4) break;
            BITMAPINFO bi{};
            bi.bmiHeader.biSize = 40;
            bi.bmiHeader.biWidth = m.previewW;
            // A negative height marks the rows as stored top-down.
            bi.bmiHeader.biHeight = -m.previewH;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            // Source and destination sizes match, so the top-left o.w by o.h pixels are copied
            // without scaling.
            StretchDIBits(dc, o.x, o.y, o.w, o.h, 0, 0, o.w, o.h, m.previewPix.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
            break;
        }
        }
    }
    // All brushes are gone by this point, and the graphics object is freed last.
    if (g) g_gdip.deleteGraphics(g);
}

}  // namespace zc
