/*
 * Captures a screen rectangle through GDI and picks the process's screen grabber. grabMode copies
 * the rectangle L, T, R, B into a 32-bit top-down DIB section, draws the pointer over it, and
 * copies the pixels into the caller's buffer. The numeric method decides which device context and
 * raster operation it uses. GdiGrabber runs grabMode through a MethodGrabber chain. systemGrabber
 * prefers a DuplicationGrabber built over the same GDI instance and falls back to GDI when that
 * grabber cannot start.
 */
#include "host/picture/grab_win.h"

#include "host/picture/grab_dxgi_win.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zc {

namespace {

// ORed into SRCCOPY only for methods 0 and 2.
constexpr DWORD kCaptureBlt = 0x40000000;

// Releases what one grab acquired, in reverse order, on every way out.
struct GrabObjects {
    HWND owner = nullptr;
    HDC screen = nullptr;
    HDC mem = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ previous = nullptr;
    // The old bitmap is selected back before the DIB is deleted, and the DC is released with the
    // same owner it was taken from.
    ~GrabObjects() {
        if (previous) SelectObject(mem, previous);
        if (bmp) DeleteObject(bmp);
        if (mem) DeleteDC(mem);
        if (screen) ReleaseDC(owner, screen);
    }
};

RawGrab fail(std::string e) { return RawGrab{{}, 0, 0, std::move(e)}; }

}  // namespace

// Method 0 uses the screen DC with kCaptureBlt, 1 uses the screen DC with plain SRCCOPY, 2 uses
// the desktop window's DC with kCaptureBlt, and 3 uses the desktop window's DC with plain SRCCOPY;
// the buffer's storage is reused for the output.
RawGrab grabMode(int32_t L, int32_t T, int32_t R, int32_t B, int method, Bytes buffer) {
    const int32_t w = R - L, h = B - T;
    if (w <= 0 || h <= 0) return fail("monitor has no size");
    GrabObjects o;
    o.owner = method >= 2 ? GetDesktopWindow() : nullptr;
    o.screen = GetDC(o.owner);
    if (!o.screen) return fail("GetDC failed");
    o.mem = CreateCompatibleDC(o.screen);
    if (!o.mem) return fail("CreateCompatibleDC failed");
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = w;
    bmi.bmiHeader.biHeight = -h;  // top-down rows
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    o.bmp = CreateDIBSection(o.screen, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!o.bmp || !bits) return fail(fmt::format("CreateDIBSection failed (error {})", GetLastError()));
    o.previous = SelectObject(o.mem, o.bmp);
    DWORD rop = (method == 0 || method == 2) ? (SRCCOPY | kCaptureBlt) : SRCCOPY;
    if (!BitBlt(o.mem, 0, 0, w, h, o.screen, L, T, rop)) {
        DWORD err = GetLastError();
        return fail(fmt::format("BitBlt failed (error {})", err));
    }
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (GetCursorInfo(&ci) && (ci.flags & CURSOR_SHOWING)) {
        int32_t x = ci.ptScreenPos.x - L, y = ci.ptScreenPos.y - T;
        // The pointer's position is its hot spot (the I-beam's middle, the hand's fingertip),
        // so the image's corner goes that far up and left of it.
        ICONINFO ii{};
        if (GetIconInfo(ci.hCursor, &ii)) {
            x -= int32_t(ii.xHotspot);
            y -= int32_t(ii.yHotspot);
            if (ii.hbmMask) DeleteObject(ii.hbmMask);
            if (ii.hbmColor) DeleteObject(ii.hbmColor);
        }
        if (pointerDrawn(x, y, w, h)) DrawIconEx(o.mem, x, y, ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    }
    // Pending GDI drawing (the blit and the pointer) must reach the DIB's bits before they are
    // read.
    GdiFlush();
    RawGrab out;
    out.width = w;
    out.height = h;
    // One pass: filling the buffer with zeros first would write the whole picture twice.
    const auto* from = static_cast<const uint8_t*>(bits);
    out.px = std::move(buffer);
    // A 1920x1080 monitor gives 1920 * 1080 * 4 = 8294400 bytes, copied row for row because the
    // DIB is top-down and 32-bit.
    out.px.assign(from, from + size_t(w) * h * 4);
    return out;
}

namespace {

// The GDI method chain under the name the status line shows.
class GdiGrabber : public Grabber {
public:
    Grab grab(int64_t index) override { return chain_.grab(index); }
    std::string methodName() const override {
        const int m = chain_.method();
        return m < 0 ? std::string() : fmt::format("GDI, method {}", m);
    }
    const MethodGrabber& chain() const { return chain_; }

private:
    MethodGrabber chain_{[](const Rect& r, int m, Bytes buffer) { return grabMode(r.L, r.T, r.R, r.B, m, std::move(buffer)); },
                         nullptr, 4, BlackPictures::refusedUntilProven};
};

// A single process-wide instance, shared by gdiGrabber, grabMethod, grabFailures and the
// duplication grabber's fallback.
GdiGrabber& gdi() {
    static GdiGrabber g;
    return g;
}

}  // namespace

Grabber& gdiGrabber() { return gdi(); }

Grabber& systemGrabber() {
    // The choice is made once, on the first call, and dup.start() is never tried again after that.
    static Grabber& chosen = []() -> Grabber& {
        static DuplicationGrabber dup(openSystemDuplication, gdi());
        if (dup.start()) return dup;
        return gdi();
    }();
    return chosen;
}

int grabMethod() { return gdi().chain().method(); }
uint64_t grabFailures() { return gdi().chain().failures(); }

}  // namespace zc
