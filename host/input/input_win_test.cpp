// The injection calls against the real window system: a recording window takes the pointer,
// buttons, wheel, keys and typed text that the operations produce.
#include <windows.h>
#include <windowsx.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/state.h"
#include "host/input/clipboard.h"
#include "host/input/input.h"
#include "host/input/viewer_hooks.h"
#include "host/link/reader.h"

namespace zc {
namespace {

// One recorded window message with its two parameters, kept as they arrived.
struct Seen {
    UINT msg;
    WPARAM w;
    LPARAM l;
};
// Filled by recordProc while a test pumps messages; each test clears it before the operations it
// checks, so only their effects are compared.
std::vector<Seen> g_seen;

// Records button, wheel, key and character messages and handles them by returning 0; every other
// message goes to DefWindowProcW.
LRESULT CALLBACK recordProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
        case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MOUSEWHEEL: case WM_KEYDOWN: case WM_KEYUP:
        case WM_CHAR:
            // Typed text also comes as key messages for VK_PACKET; only its characters count here.
            if ((msg == WM_KEYDOWN || msg == WM_KEYUP) && w == VK_PACKET) return 0;
            g_seen.push_back({msg, w, l});
            return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

// A plain top-level window at a known place, in front, with the keyboard focus.
class RecordingWindow {
public:
    // A later test's RegisterClassW for the same class name fails, but the class from the first
    // registration stays, so CreateWindowExW still finds it.
    RecordingWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = recordProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ZcInputRecorder";
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"recorder", WS_POPUP | WS_VISIBLE,
                                kLeft, kTop, 400, 300, nullptr, nullptr, wc.hInstance, nullptr);
        // Foreground and focus make key messages and their WM_CHAR reach this window; the 300 ms
        // pump lets activation messages pass, and clearing drops whatever they recorded.
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        pumpFor(std::chrono::milliseconds(300));
        g_seen.clear();
    }
    ~RecordingWindow() { DestroyWindow(hwnd_); }
    HWND hwnd() const { return hwnd_; }

    // Pumps messages until `done` holds or `limit` has passed; false when it never held.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            MSG m;
            // Drains every queued message of the thread before sleeping; TranslateMessage turns
            // key messages into the WM_CHAR messages that charsOf reads.
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            Sleep(10);
        }
        return true;
    }
    // The predicate never holds, so this pumps for the whole duration.
    static void pumpFor(std::chrono::milliseconds d) { pumpUntil([] { return false; }, d); }

    // The window's screen origin; WS_POPUP has no frame, so a click's client position is its
    // screen position minus these.
    static constexpr int kLeft = 100, kTop = 80;

private:
    HWND hwnd_ = nullptr;
};

// Keeps the recorded order and drops messages of unlisted kinds, so an exact comparison also
// checks the order.
std::vector<UINT> messagesOf(const std::vector<Seen>& seen, std::initializer_list<UINT> kinds) {
    std::vector<UINT> out;
    for (const auto& s : seen)
        for (UINT k : kinds)
            if (s.msg == k) out.push_back(s.msg);
    return out;
}

// WM_CHAR carries one UTF-16 unit, so a character outside the BMP arrives as two messages and adds
// two units.
std::u16string charsOf(const std::vector<Seen>& seen) {
    std::u16string out;
    for (const auto& s : seen)
        if (s.msg == WM_CHAR) out += char16_t(s.w);
    return out;
}

// Expected points come from the primary screen's size, so monitor 0 is taken as the primary at the
// origin; index 7 expects the same as monitor 0, and 200 expects the virtual screen's centre.
TEST(Win32Input, PointerGoesToTheMonitorFraction) {
    refreshMonitors();
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    const struct {
        int64_t monitor;
        float x, y;
        POINT want;
    } cases[] = {
        {0, 0.5f, 0.5f, {cx / 2, cy / 2}},
        {0, 0.25f, 0.75f, {cx / 4, cy * 3 / 4}},
        {200, 0.5f, 0.5f, {GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2,
                           GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2}},
        {7, 0.1f, 0.1f, {cx / 10, cy / 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor);
        moveMouse(c.monitor, c.x, c.y);
        POINT p{};
        GetCursorPos(&p);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
    }
    // A position that is not a number leaves the pointer where it was.
    moveMouse(0, 0.5f, 0.5f);
    moveMouse(0, std::numeric_limits<float>::quiet_NaN(), 0.1f);
    moveMouse(200, 0.1f, -std::numeric_limits<float>::infinity());
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, cx / 2);
    EXPECT_EQ(p.y, cy / 2);
}

TEST(Win32Input, ButtonsAndWheelReachTheWindowUnderThePointer) {
    RecordingWindow win;
    // Monitor 0 spans the screen; put the pointer at (150, 130), inside the window.
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    // Pixels become fractions of monitor 0: with cx 1920, 150 / 1920 = 0.078125, which maps back
    // to x 150.
    moveMouse(0, 150.0f / float(cx), 130.0f / float(cy));
    RecordingWindow::pumpFor(std::chrono::milliseconds(100));
    g_seen.clear();

    // Button 3 is pressed and released too, but want holds only three pairs, so it must produce no
    // message.
    for (uint8_t b : {0, 1, 2, 3}) {
        mouseButton(b, true);
        mouseButton(b, false);
    }
    // As int16, 0xFF88 is -120, one notch towards the user; the loop below checks that delta.
    wheelEvent(int16_t(0xFF88));
    const std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP,
                                    WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MOUSEWHEEL};
    auto kinds = {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(WM_RBUTTONDOWN), UINT(WM_RBUTTONUP),
                  UINT(WM_MBUTTONDOWN), UINT(WM_MBUTTONUP), UINT(WM_MOUSEWHEEL)};
    EXPECT_TRUE(RecordingWindow::pumpUntil([&] { return messagesOf(g_seen, kinds).size() >= want.size(); },
                                           std::chrono::seconds(5)));
    // The extra 200 ms lets any late or surplus message arrive, so the exact comparison would see
    // it.
    RecordingWindow::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(messagesOf(g_seen, kinds), want);
    for (const auto& s : g_seen) {
        if (s.msg == WM_LBUTTONDOWN) {
            // Window at (100, 80) and pointer at (150, 130) give a client position of (50, 50).
            EXPECT_EQ(GET_X_LPARAM(s.l), 150 - RecordingWindow::kLeft);
            EXPECT_EQ(GET_Y_LPARAM(s.l), 130 - RecordingWindow::kTop);
        }
        if (s.msg == WM_MOUSEWHEEL) {
            EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(s.w), -120);
        }
    }
}

TEST(Win32Input, KeysAndTextReachTheFocusedWindow) {
    RecordingWindow win;
    // 0x0141 has low byte 0x41, so both messages must carry 0x41.
    keyEvent(0x0141, true);   // only the low byte counts: 'A'
    keyEvent(0x0141, false);
    auto keys = {UINT(WM_KEYDOWN), UINT(WM_KEYUP)};
    EXPECT_TRUE(RecordingWindow::pumpUntil([&] { return messagesOf(g_seen, keys).size() >= 2; },
                                           std::chrono::seconds(5)));
    std::vector<WPARAM> vks;
    for (const auto& s : g_seen)
        if (s.msg == WM_KEYDOWN || s.msg == WM_KEYUP) vks.push_back(s.w);
    EXPECT_EQ(messagesOf(g_seen, keys), (std::vector<UINT>{WM_KEYDOWN, WM_KEYUP}));
    EXPECT_EQ(vks, (std::vector<WPARAM>{0x41, 0x41}));

    const struct {
        const char* name;
        std::string text;
        std::u16string chars;
    } cases[] = {
        {"line feed is typed as a character", "a\nb", u"a\nb"},
        {"e-acute", "\xC3\xA9", u"\u00E9"},
        {"astral character as its two units", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        typeText(c.text);
        // The wait's result goes unchecked; a short string still shows in the comparison after it.
        RecordingWindow::pumpUntil([&] { return charsOf(g_seen).size() >= c.chars.size(); },
                                   std::chrono::seconds(5));
        RecordingWindow::pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(charsOf(g_seen), c.chars);
    }
}

// Viewer-to-host messages as the viewer sends them.
struct Stream {
    // Each helper appends a one-byte tag and then its fields; text's length goes in one byte and
    // clip's in two, and chaining puts several messages in one buffer.
    Bytes b;
    Stream& move(float x, float y) { putU8(b, 'M'); putF32(b, x); putF32(b, y); return *this; }
    Stream& button(uint8_t n, uint8_t state) { putU8(b, 'B'); putU8(b, n); putU8(b, state); return *this; }
    Stream& wheel(int16_t d) { putU8(b, 'W'); putU16(b, uint16_t(d)); return *this; }
    Stream& key(uint16_t vk, uint8_t state) { putU8(b, 'K'); putU16(b, vk); putU8(b, state); return *this; }
    Stream& text(const std::string& t) { putU8(b, 'T'); putU8(b, uint8_t(t.size())); putStr(b, t); return *this; }
    Stream& clip(const std::string& t) { putU8(b, 'C'); putU16(b, uint16_t(t.size())); putStr(b, t); return *this; }
    Stream& ping() { putU8(b, 'N'); putStr(b, "\x01\x02\x03\x04"); return *this; }
};

TEST(Win32Input, ViewerMessagesActOnlyWhileControlIsOn) {
    RecordingWindow win;
    refreshMonitors();
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    const POINT target{cx / 4, cy / 4};
    RECT wr{};
    GetWindowRect(win.hwnd(), &wr);
    // With the window at (100, 80) and 400 by 300, cx 1920 and cy 1080 give (480, 270), inside it.
    ASSERT_TRUE(PtInRect(&wr, target)) << "the recording window must lie under (0.25, 0.25)";

    ViewerServices svc;
    useInputServices(svc);
    std::vector<Bytes> replies;
    ReaderContext ctx{svc, [&](const Bytes& m) { replies.push_back(m); return true; }};
    // The source copies from the stream's bytes and refuses a read past the end, which ends
    // readMessages; pos equal to the size shows every byte was consumed.
    auto run = [&](const Stream& s) {
        size_t pos = 0;
        MessageSource src{[] {}, [&](uint8_t* p, size_t n) {
                              if (pos + n > s.b.size()) return false;
                              std::memcpy(p, s.b.data() + pos, n);
                              pos += n;
                              return true;
                          }};
        readMessages(ctx, src);
        EXPECT_EQ(pos, s.b.size());
    };
    // The reply expected for the ping: 'N' with the ping's four payload bytes.
    const Bytes pong = {'N', 0, 0, 0, 4, 1, 2, 3, 4};
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.Monitor = 0;
    }
    // The pointer sits at a known spot in the window, so a move acted on while control is off
    // would show.
    SetCursorPos(wr.left + 5, wr.top + 5);
    setClipboard("before the viewer");
    RecordingWindow::pumpFor(std::chrono::milliseconds(100));
    g_seen.clear();

    // With control off, no move, button, wheel, key, text or clipboard message may act, yet the
    // ping after them still gets its reply.
    HostState.control = false;
    run(Stream{}.move(0.25f, 0.25f).button(0, 1).button(0, 2).wheel(-120).key(0x41, 1).key(0x41, 0)
            .text("zz").clip("viewer text while off").ping());
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, wr.left + 5);
    EXPECT_EQ(p.y, wr.top + 5);
    EXPECT_EQ(getClipboard(), "before the viewer");
    EXPECT_EQ(replies, std::vector<Bytes>{pong}) << "the messages after the ignored ones are still read";

    HostState.control = true;
    run(Stream{}.move(0.25f, 0.25f).button(0, 1).button(0, 2).wheel(-120).key(0x41, 1).key(0x41, 0)
            .text("a\nb").clip("viewer text caf\xC3\xA9").ping());
    GetCursorPos(&p);
    EXPECT_EQ(p.x, target.x);
    EXPECT_EQ(p.y, target.y);
    EXPECT_EQ(getClipboard(), "viewer text caf\xC3\xA9");
    // One reply per run, as each stream ends with a ping.
    EXPECT_EQ(replies.size(), 2u);

    auto kinds = {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(WM_MOUSEWHEEL), UINT(WM_KEYDOWN), UINT(WM_KEYUP)};
    const std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEWHEEL, WM_KEYDOWN, WM_KEYUP};
    // Waits until all five mouse and key messages are in and the last three characters are the
    // typed text.
    RecordingWindow::pumpUntil(
        [&] {
            std::u16string c = charsOf(g_seen);
            return messagesOf(g_seen, kinds).size() >= want.size() && c.size() >= 3 &&
                   c.substr(c.size() - 3) == u"a\nb";
        },
        std::chrono::seconds(5));
    // Everything recorded came after the control flag went on: nothing from the first stream.
    EXPECT_EQ(messagesOf(g_seen, kinds), want);
    std::u16string chars = charsOf(g_seen);
    // The first stream typed "zz"; finding no 'z' shows that text was dropped, not delayed.
    EXPECT_EQ(chars.find(u'z'), std::u16string::npos);
    ASSERT_GE(chars.size(), 3u);
    EXPECT_EQ(chars.substr(chars.size() - 3), u"a\nb");
}

}  // namespace
}  // namespace zc
