// The GDI grab against a window of known pixels covering monitor 0 of the test display.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/picture/grab_win.h"

namespace zc {
namespace {

// Pixel colour of the test pattern, 0x00RRGGBB; `black` paints everything black.
bool g_black = false;
// For example, (9, 7) gives red 63, green 35 and blue 88, so neighbouring pixels differ and a
// shifted or swapped copy does not match.
uint32_t patternAt(int x, int y) {
    if (g_black) return 0;
    return uint32_t((x * 7) & 255) << 16 | uint32_t((y * 5) & 255) << 8 | uint32_t(((x + y) * 3 + 40) & 255);
}

// The pointer the test window hands out on WM_SETCURSOR, so the screen shows this shape while the
// pointer is over the window.
HCURSOR g_cursor = nullptr;

// Returning TRUE for WM_SETCURSOR keeps DefWindowProcW from setting another pointer. WM_PAINT
// paints the whole client area, pixel by pixel, from patternAt.
LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETCURSOR) {
        SetCursor(g_cursor);
        return TRUE;
    }
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT rc;
        GetClientRect(w, &rc);
        int cw = rc.right, ch = rc.bottom;
        std::vector<uint32_t> px(size_t(cw) * ch);
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) px[size_t(y) * cw + x] = patternAt(x, y);
        BITMAPINFO bmi{};
        // The negative height makes the bitmap top-down, so its row 0 is the window's top row, as
        // patternAt expects. A 32-bit BI_RGB pixel is stored as blue, green, red, unused, which a
        // little-endian 0x00RRGGBB word already is.
        bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), cw, -ch, 1, 32, BI_RGB};
        SetDIBitsToDevice(dc, 0, 0, cw, ch, 0, 0, 0, ch, px.data(), &bmi, DIB_RGB_COLORS);
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// A solid magenta pointer of 96 x 96 pixels, larger than the 64-pixel margin of the overlay
// rule so that a drawn pointer left of the grabbed area still shows in its first column.
HCURSOR bigCursor(DWORD hotX = 0, DWORD hotY = 0) {
    const int n = 96;
    // 0xFFFF00FF is alpha 255 with red and blue full and no green. The all-zero AND mask lets this
    // colour replace the screen, so every one of the pointer's pixels is magenta.
    std::vector<uint32_t> colour(n * n, 0xFFFF00FF);
    std::vector<uint8_t> mask(n * n / 8, 0);
    ICONINFO ii{};
    ii.fIcon = FALSE;
    ii.xHotspot = hotX;
    ii.yHotspot = hotY;
    ii.hbmColor = CreateBitmap(n, n, 1, 32, colour.data());
    ii.hbmMask = CreateBitmap(n, n, 1, 1, mask.data());
    HCURSOR c = CreateIconIndirect(&ii);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    return c;
}

// Dispatches messages for `ms` milliseconds, so paint and pointer messages are handled before the
// next grab.
void pump(int ms) {
    DWORD until = GetTickCount() + DWORD(ms);
    while (GetTickCount() < until) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(10);
    }
}

class GdiGrab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        refreshMonitors();
        WNDCLASSW wc{};
        wc.lpfnWndProc = windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ZcGrabTest";
        RegisterClassW(&wc);
        Rect r = monitors()[0];
        // A topmost popup over all of monitor 0, so each grab of that monitor sees only the
        // pattern and the pointer.
        win = CreateWindowExW(WS_EX_TOPMOST, L"ZcGrabTest", L"", WS_POPUP | WS_VISIBLE, r.L, r.T, r.R - r.L,
                              r.B - r.T, nullptr, nullptr, wc.hInstance, nullptr);
        pump(800);
    }
    static void TearDownTestSuite() { DestroyWindow(win); }

    // The globals are set before invalidating, so the WM_PAINT and WM_SETCURSOR handling that
    // follows uses them.
    void repaint(bool black, HCURSOR cursor, int px, int py) {
        g_black = black;
        g_cursor = cursor;
        SetCursorPos(px, py);
        SetCursor(cursor);
        InvalidateRect(win, nullptr, FALSE);
        UpdateWindow(win);
        pump(400);
    }
    static HWND win;
};
HWND GdiGrab::win = nullptr;

TEST_F(GdiGrab, EveryMethodCopiesTheScreenExactly) {
    repaint(false, bigCursor(), 100, 100);
    Rect r = monitors()[0];
    for (int m = 0; m < 4; m++) {
        RawGrab g = grabMode(r.L, r.T, r.R, r.B, m);
        ASSERT_EQ(g.error, "") << m;
        ASSERT_EQ(g.width, r.R - r.L);
        ASSERT_EQ(g.height, r.B - r.T);
        ASSERT_EQ(g.px.size(), size_t(g.width) * g.height * 4);
        int bad = 0, pointer = 0;
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x++) {
                const uint8_t* p = &g.px[(size_t(y) * g.width + x) * 4];
                // The grab is blue, green, red, x per pixel; this rebuilds 0x00RRGGBB to compare
                // with patternAt.
                uint32_t got = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                // With the hot spot at (0, 0) and the pointer at (100, 100), the 96-pixel pointer
                // covers columns and rows 100 to 195.
                bool underPointer = x >= 100 && x < 196 && y >= 100 && y < 196;
                if (underPointer) pointer += got == 0xFF00FF;
                else bad += got != patternAt(x, y);
            }
        EXPECT_EQ(bad, 0) << "method " << m;
        EXPECT_EQ(pointer, 96 * 96) << "method " << m << ": the pointer is drawn at its position";
    }
}

TEST_F(GdiGrab, PointerLeftOfTheAreaIsDrawnUpTo63Pixels) {
    repaint(false, bigCursor(), 300, 300);
    struct Case {
        int32_t left;
        bool drawn;
    } cases[] = {{363, true}, {364, false}};
    for (const auto& c : cases) {
        RawGrab g = grabMode(c.left, 250, c.left + 100, 450, 1);
        ASSERT_EQ(g.error, "");
        // Row 60 of an area with top 250 is screen row 310, inside the pointer's rows 300 to 395.
        const uint8_t* p = &g.px[(size_t(60) * g.width) * 4];  // column 0, a row the pointer covers
        bool magenta = p[2] == 255 && p[1] == 0 && p[0] == 255;
        EXPECT_EQ(magenta, c.drawn) << "pointer " << (c.left - 300) << " px left of the area";
    }
    // A pointer exactly at the right edge (x = width) is not drawn.
    RawGrab g = grabMode(200, 250, 300, 450, 1);
    // Column 99 of the area 200..300 is screen column 299, just left of the pointer at 300, so it
    // must keep the pattern.
    const uint8_t* p = &g.px[(size_t(60) * g.width + 99) * 4];
    EXPECT_EQ(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0], patternAt(299, 310));
}

TEST_F(GdiGrab, PointerIsDrawnWithItsHotSpotAtThePosition) {
    // Like the I-beam's middle or the hand's fingertip, the hot spot lies inside the image.
    repaint(false, bigCursor(40, 30), 300, 300);
    Rect r = monitors()[0];
    RawGrab g = grabMode(r.L, r.T, r.R, r.B, 1);
    ASSERT_EQ(g.error, "");
    auto magenta = [&](int x, int y) {
        const uint8_t* p = &g.px[(size_t(y) * g.width + x) * 4];
        return p[2] == 255 && p[1] == 0 && p[0] == 255;
    };
    struct Case {
        int x, y;
        bool drawn;
    } cases[] = {{300, 300, true}, {260, 270, true}, {355, 365, true}, {259, 270, false},
                 {260, 269, false}, {356, 365, false}, {355, 366, false}};
    for (const auto& c : cases) EXPECT_EQ(magenta(c.x, c.y), c.drawn) << c.x << "," << c.y;
}

TEST_F(GdiGrab, BlackScreenFailsUntilAMethodHasProvedItself) {
    // The attempt ignores the offered buffer, so each grab gets new memory.
    MethodGrabber grabber([](const Rect& r, int m, Bytes) { return grabMode(r.L, r.T, r.R, r.B, m); },
                          [](std::string_view) {});
    repaint(true, nullptr, 10, 10);
    Grab g = grabber.grab(0);
    EXPECT_FALSE(g.pic);
    // No method has worked yet, so every method is tried and the error names the last one.
    EXPECT_EQ(g.error, "method 3: black picture");
    EXPECT_EQ(grabber.failures(), 1u);
    // A 1x1 area: only its one pixel is looked at.
    EXPECT_TRUE(looksBlack(grabMode(5, 5, 6, 6, 0).px));

    repaint(false, nullptr, 10, 10);
    EXPECT_FALSE(looksBlack(grabMode(5, 5, 6, 6, 0).px));
    g = grabber.grab(200);  // no whole-desktop grab: monitor 0
    ASSERT_TRUE(g.pic);
    EXPECT_EQ(grabber.method(), 0);
    // The grabber's picture is red, green, blue, alpha. The pattern at (9, 7) must come out as 63,
    // 35, 88 and an opaque alpha.
    const uint8_t* p = &g.pic->px[(size_t(7) * g.pic->width + 9) * 4];
    uint32_t want = patternAt(9, 7);
    EXPECT_EQ(p[0], uint8_t(want >> 16));  // red first
    EXPECT_EQ(p[1], uint8_t(want >> 8));
    EXPECT_EQ(p[2], uint8_t(want));
    EXPECT_EQ(p[3], 255);

    repaint(true, nullptr, 10, 10);
    g = grabber.grab(0);
    EXPECT_TRUE(g.pic) << "a black picture is a picture once a method is remembered";
}

TEST_F(GdiGrab, EmptyAreaHasNoSize) {
    // A zero width, or a bottom above the top, is refused before anything is captured, whatever
    // the method.
    EXPECT_EQ(grabMode(0, 0, 0, 10, 0).error, "monitor has no size");
    EXPECT_EQ(grabMode(10, 10, 20, 5, 2).error, "monitor has no size");
}

}  // namespace
}  // namespace zc
