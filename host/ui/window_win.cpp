// The host window, its message loop and the tray icon on Windows.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/text_win.h"
#include "host/core/log.h"
#include "host/ui/window.h"
#include "host/ui/window_render_win.h"

namespace zc {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;   // 0x8001
constexpr UINT kShowMessage = WM_APP + 2;   // 0x8002
constexpr UINT kTrayId = 1;
constexpr UINT_PTR kTimerId = 1;
constexpr DWORD kStyle = 0xCA0000;          // caption, system menu, minimise box
constexpr COLORREF kFrameColour = 0x00180C0A;
// Return the command, bottom-align at the pointer, and track the right button too: the menu
// is opened with the right button.
constexpr UINT kMenuFlags = 0x122;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the system's notification-icon record");

std::atomic<HWND> g_hwnd{nullptr};

// Creating functions that may be missing on older systems (or in Wine) are bound by name.
template <class F>
F bindFn(const wchar_t* dll, const char* name) {
    HMODULE m = LoadLibraryW(dll);
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

int systemDpi() {
    auto getDpi = bindFn<UINT(WINAPI*)()>(L"user32.dll", "GetDpiForSystem");
    int dpi = getDpi ? int(getDpi()) : 96;
    return dpi < 96 ? 96 : dpi;
}

void setDarkFrame(HWND hwnd) {
    auto set = bindFn<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)>(L"dwmapi.dll", "DwmSetWindowAttribute");
    if (!set) return;
    const struct {
        DWORD attr, value;
    } attrs[] = {{20, 1}, {35, kFrameColour}, {34, kFrameColour}, {36, 0x00FFFFFF}};
    for (const auto& a : attrs) set(hwnd, a.attr, &a.value, 4);
}

class Win32Window final : public WindowSystem {
public:
    HWND hwnd = nullptr;
    HICON icon = nullptr;

    void repaint() override { InvalidateRect(hwnd, nullptr, FALSE); }
    void captureMouse() override { SetCapture(hwnd); }
    void releaseMouse() override { ReleaseCapture(); }
    void trackLeave() override {
        TRACKMOUSEEVENT t{};
        t.cbSize = 24;
        t.dwFlags = TME_LEAVE;
        t.hwndTrack = hwnd;
        t.dwHoverTime = 0;
        TrackMouseEvent(&t);
    }
    void showWindow() override {
        ShowWindow(hwnd, SW_RESTORE);
        ShowWindow(hwnd, SW_SHOW);
        SetForegroundWindow(hwnd);
    }
    void hideWindow() override { ShowWindow(hwnd, SW_HIDE); }
    bool visible() override { return IsWindowVisible(hwnd) && !IsIconic(hwnd); }
    void setTray(bool add, const std::string& tip) override {
        NOTIFYICONDATAW n{};
        n.cbSize = sizeof(n);
        n.hWnd = hwnd;
        n.uID = kTrayId;
        n.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        n.uCallbackMessage = kTrayMessage;
        n.hIcon = icon;
        std::wstring w = widen(tip);
        const size_t cap = sizeof(n.szTip) / sizeof(n.szTip[0]) - 1;  // room for the terminator
        w.resize(std::min(w.size(), cap));
        wmemcpy(n.szTip, w.c_str(), w.size());
        Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &n);
    }
    void removeTray() override {
        NOTIFYICONDATAW n{};
        n.cbSize = sizeof(n);
        n.hWnd = hwnd;
        n.uID = kTrayId;
        Shell_NotifyIconW(NIM_DELETE, &n);
    }
    void openFolder(const std::string& path) override {
        ShellExecuteW(nullptr, L"open", widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
};

// Everything of the window lives on the window thread; the procedure reaches it through these.
struct UiThread {
    Win32Window sys;
    std::unique_ptr<WindowUi> ui;
    Fonts fonts;
    UINT taskbarCreated = 0;
};
UiThread* g_ui = nullptr;

void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC pdc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int W = rc.right - rc.left, H = rc.bottom - rc.top;
    HDC dc = CreateCompatibleDC(pdc);
    HBITMAP bmp = CreateCompatibleBitmap(pdc, W, H);
    HGDIOBJ old = SelectObject(dc, bmp);
    SetBkMode(dc, TRANSPARENT);
    const WindowUi& ui = *g_ui->ui;
    renderOps(dc, paintOps(ui.model(), ui.paintLive(), W, H), g_ui->fonts, g_ui->sys.icon, ui.model());
    BitBlt(pdc, 0, 0, W, H, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    EndPaint(hwnd, &ps);
}

void trayMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kTrayOpen, L"Open Zephyrcast");
    AppendMenuW(menu, MF_STRING | (g_ui->ui->autostartEnabled() ? MF_CHECKED : 0), kTrayAutostart, L"Start with Windows");
    AppendMenuW(menu, MF_STRING, kTrayLogFolder, L"Open log folder");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kTrayQuit, L"Quit");
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);
    int cmd = int(TrackPopupMenu(menu, kMenuFlags, pt.x, pt.y, 0, hwnd, nullptr));
    // Without a message after it, a menu opened from the tray may not close when clicked away.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    g_ui->ui->menuCommand(cmd);
}

LRESULT handleMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WindowUi& ui = *g_ui->ui;
    const int x = short(LOWORD(lp)), y = short(HIWORD(lp));
    switch (msg) {
    case kTrayMessage:
        if (lp == WM_LBUTTONUP || lp == WM_LBUTTONDBLCLK) ui.doShow();
        else if (lp == WM_RBUTTONUP) trayMenu(hwnd);
        return 0;
    case kShowMessage: ui.doShow(); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_MOUSEMOVE: ui.mouseMove(x, y); return 0;
    case WM_MOUSELEAVE: ui.mouseLeave(); return 0;
    case WM_LBUTTONDOWN: ui.leftDown(x, y); return 0;
    case WM_LBUTTONUP: ui.leftUp(x, y); return 0;
    case WM_SETCURSOR:
        if (LOWORD(lp) == HTCLIENT && ui.wantsHandCursor()) {
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            return 1;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_TIMER: ui.timer(); return 0;
    case WM_CLOSE: ui.close(); return 0;
    default:
        if (g_ui->taskbarCreated != 0 && msg == g_ui->taskbarCreated) {
            ui.taskbarCreated();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// A failure must not unwind through the system's dispatcher: it ends the interface here, and
// the host runs on without window and tray icon.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (!g_ui || !g_ui->ui) return DefWindowProcW(hwnd, msg, wp, lp);
    try {
        return handleMessage(hwnd, msg, wp, lp);
    } catch (const std::exception& e) {
        logf("ui disabled: {}", e.what());
    } catch (...) {
        logf("ui disabled: unknown failure");
    }
    g_hwnd = nullptr;
    g_ui->sys.removeTray();
    ShowWindow(hwnd, SW_HIDE);
    KillTimer(hwnd, kTimerId);
    g_ui->ui.reset();
    PostQuitMessage(0);
    return 0;
}

void runUI(bool background, UiHost host) {
    auto t = std::make_unique<UiThread>();
    const int dpi = systemDpi();
    std::string err;
    if (!startGdiplus(&err)) throw std::runtime_error(err);
    t->fonts = createFonts(dpi);
    const std::wstring exe = widen(exePath());
    t->sys.icon = ExtractIconW(nullptr, exe.c_str(), 0);
    t->ui = std::make_unique<WindowUi>(t->sys, std::move(host));
    t->ui->prepare(dpi);
    t->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.hIcon = t->sys.icon;
    wc.hIconSm = t->sys.icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(kFrameColour);
    wc.lpszClassName = L"ZephyrcastMain";
    if (!RegisterClassExW(&wc)) throw std::runtime_error("window class: " + winErrorText(GetLastError()));

    RECT r{0, 0, scaled(kClientW, dpi), scaled(kClientH, dpi)};
    AdjustWindowRectEx(&r, kStyle, FALSE, 0);
    g_ui = t.get();
    HWND hwnd = CreateWindowExW(0, L"ZephyrcastMain", L"Zephyrcast", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, nullptr);
    if (!hwnd) {
        g_ui = nullptr;
        throw std::runtime_error("window: " + winErrorText(GetLastError()));
    }
    t->sys.hwnd = hwnd;
    setDarkFrame(hwnd);
    t->ui->start(true);
    SetTimer(hwnd, kTimerId, 500, nullptr);
    g_hwnd = hwnd;
    if (!background) t->ui->doShow();

    // The window and everything it uses stay for the life of the process.
    t.release();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void startUI(bool background, UiHost host) {
    try {
        runUI(background, std::move(host));
    } catch (const std::exception& e) {
        logf("ui disabled: {}", e.what());
    }
}

void postShowWindow() {
    HWND h = g_hwnd.load();
    if (h) PostMessageW(h, kShowMessage, 0, 0);
}

}  // namespace zc
