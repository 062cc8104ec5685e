// Mouse and keyboard injection into the X display through XTest. The seam speaks in the
// Windows calls' terms (absolute virtual-desktop pixels, mouse_event flags, virtual keys,
// Unicode keyboard records); this backend turns them into X buttons and keycodes of the
// layout in force at each event.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/input/input.h"
#include "host/input/linux_backends.h"
#include "host/picture/x11_display.h"

namespace zc {

namespace {

constexpr uint32_t kMouseXDown = 0x0080, kMouseXUp = 0x0100, kMouseHWheel = 0x1000;
constexpr int32_t kNotch = 120;
// How long a keycode borrowed for a character keeps it after its last use. Applications read
// the keyboard mapping when they handle the key, which can be after the injection returned;
// putting the mapping back at once would let them see the key's old (empty) meaning.
constexpr auto kBorrowLinger = std::chrono::milliseconds(300);

struct VkSyms {
    uint8_t vk;
    KeySym sym, alt;  // alt: where a layout has no `sym` (AltGr as level-3 shift)
};

// Virtual keys by their meaning on a US layout; the X layout in force then says which key
// carries that meaning, as Windows does with its own layouts.
constexpr VkSyms kVkTable[] = {
    {0x03, XK_Cancel, 0},          {0x08, XK_BackSpace, 0},      {0x09, XK_Tab, 0},
    {0x0C, XK_Clear, 0},           {0x0D, XK_Return, 0},         {0x10, XK_Shift_L, 0},
    {0x11, XK_Control_L, 0},       {0x12, XK_Alt_L, 0},          {0x13, XK_Pause, 0},
    {0x14, XK_Caps_Lock, 0},       {0x15, XK_Hangul, XK_Kana_Shift}, {0x19, XK_Hangul_Hanja, XK_Kanji},
    {0x1B, XK_Escape, 0},          {0x1C, XK_Henkan, 0},         {0x1D, XK_Muhenkan, 0},
    {0x20, XK_space, 0},           {0x21, XK_Prior, 0},          {0x22, XK_Next, 0},
    {0x23, XK_End, 0},             {0x24, XK_Home, 0},           {0x25, XK_Left, 0},
    {0x26, XK_Up, 0},              {0x27, XK_Right, 0},          {0x28, XK_Down, 0},
    {0x29, XK_Select, 0},          {0x2A, XK_Print, 0},          {0x2B, XK_Execute, 0},
    {0x2C, XK_Print, 0},           {0x2D, XK_Insert, 0},         {0x2E, XK_Delete, 0},
    {0x2F, XK_Help, 0},            {0x5B, XK_Super_L, 0},        {0x5C, XK_Super_R, 0},
    {0x5D, XK_Menu, 0},            {0x5F, XF86XK_Sleep, 0},      {0x6A, XK_KP_Multiply, 0},
    {0x6B, XK_KP_Add, 0},          {0x6C, XK_KP_Separator, 0},   {0x6D, XK_KP_Subtract, 0},
    {0x6E, XK_KP_Decimal, 0},      {0x6F, XK_KP_Divide, 0},      {0x90, XK_Num_Lock, 0},
    {0x91, XK_Scroll_Lock, 0},     {0xA0, XK_Shift_L, 0},        {0xA1, XK_Shift_R, 0},
    {0xA2, XK_Control_L, 0},       {0xA3, XK_Control_R, 0},      {0xA4, XK_Alt_L, 0},
    {0xA5, XK_Alt_R, XK_ISO_Level3_Shift},
    {0xA6, XF86XK_Back, 0},        {0xA7, XF86XK_Forward, 0},    {0xA8, XF86XK_Refresh, 0},
    {0xA9, XF86XK_Stop, 0},        {0xAA, XF86XK_Search, 0},     {0xAB, XF86XK_Favorites, 0},
    {0xAC, XF86XK_HomePage, 0},    {0xAD, XF86XK_AudioMute, 0},  {0xAE, XF86XK_AudioLowerVolume, 0},
    {0xAF, XF86XK_AudioRaiseVolume, 0}, {0xB0, XF86XK_AudioNext, 0}, {0xB1, XF86XK_AudioPrev, 0},
    {0xB2, XF86XK_AudioStop, 0},   {0xB3, XF86XK_AudioPlay, 0},  {0xB4, XF86XK_Mail, 0},
    {0xB5, XF86XK_AudioMedia, 0},  {0xB6, XF86XK_MyComputer, 0}, {0xB7, XF86XK_Calculator, 0},
    {0xBA, XK_semicolon, 0},       {0xBB, XK_equal, 0},          {0xBC, XK_comma, 0},
    {0xBD, XK_minus, 0},           {0xBE, XK_period, 0},         {0xBF, XK_slash, 0},
    {0xC0, XK_grave, 0},           {0xDB, XK_bracketleft, 0},    {0xDC, XK_backslash, 0},
    {0xDD, XK_bracketright, 0},    {0xDE, XK_apostrophe, 0},     {0xE2, XK_less, 0},
};

// The keyboard mapping as the server has it now: keysyms per keycode as the core protocol
// lists them (the first group's first two levels lead).
struct Keymap {
    int minCode = 8, maxCode = 8, width = 0;
    std::vector<KeySym> syms;
    KeySym at(int code, int level) const {
        if (code < minCode || code > maxCode || level >= width) return NoSymbol;
        return syms[size_t(code - minCode) * size_t(width) + size_t(level)];
    }
    bool empty(int code) const {
        for (int l = 0; l < width; l++)
            if (at(code, l) != NoSymbol) return false;
        return true;
    }
    // The key that gives `sym` at `level` without any other level being asked for; 0 if none.
    int find(KeySym sym, int level) const {
        for (int c = minCode; c <= maxCode; c++)
            if (at(c, level) == sym) return c;
        return 0;
    }
    // The key that carries `sym` on any level of the first group; 0 if none.
    int carrier(KeySym sym) const {
        const int levels = std::min(width, 4);
        for (int l = 0; l < levels; l++)
            if (int c = find(sym, l)) return c;
        return 0;
    }
};

// A key and whether Shift must be down for it; code 0 when the group has no such key.
struct GroupKey {
    int code = 0;
    bool shift = false;
};

// Where the active keyboard group (the layout the user switched to) gives `sym` without any
// modifier other than Shift. Characters are typed in the group the user has active: a key
// found in another group would give that group's character instead (with us,ru and Russian
// active, the "a" key of the first group types "ф"). Empty when the server has no keyboard
// extension: it then has one group, which the core mapping describes.
std::optional<GroupKey> keyInActiveGroup(Display* d, KeySym sym) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    GroupKey found;
    for (int level = 0; level < 2 && !found.code; level++) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found.code; code++) {
            const int groups = XkbKeyNumGroups(xkb, code);
            if (groups == 0) continue;
            // A key with fewer groups than the active one falls back as XKB says for that key.
            int group = state.group;
            if (group >= groups) {
                const unsigned info = XkbKeyGroupInfo(xkb, code);
                switch (XkbOutOfRangeGroupAction(info)) {
                    case XkbClampIntoRange: group = groups - 1; break;
                    case XkbRedirectIntoRange:
                        group = XkbOutOfRangeGroupNumber(info);
                        if (group >= groups) group = 0;
                        break;
                    default: group %= groups; break;
                }
            }
            if (level >= XkbKeyGroupWidth(xkb, code, group) || XkbKeySymEntry(xkb, code, level, group) != sym)
                continue;
            if (level == 0) {
                found = {code, false};
                continue;
            }
            // Level 2 counts only where the key's type reaches it with Shift alone.
            const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
            for (int i = 0; i < type->map_count; i++)
                if (type->map[i].active && type->map[i].level == 1 && type->map[i].mods.mask == ShiftMask)
                    found = {code, true};
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
}

class X11Input final : public InputSink {
public:
    ~X11Input() override {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (restorer_.joinable()) restorer_.join();
        std::lock_guard<std::mutex> g(m_);
        if (d_) {
            for (auto& [code, b] : borrowed_) unbind(code);
            XCloseDisplay(d_);
        }
    }

    void setCursorPos(int32_t x, int32_t y) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready()) return;
        // The request carries 16-bit positions; the server keeps the pointer on the screen.
        auto clamp16 = [](int32_t v) { return int(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); };
        XTestFakeMotionEvent(d_, DefaultScreen(d_), clamp16(x), clamp16(y), CurrentTime);
        XFlush(d_);
    }

    void mouseEvent(uint32_t flags, int32_t data) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready()) return;
        auto button = [&](unsigned b, bool down) { XTestFakeButtonEvent(d_, b, down ? True : False, CurrentTime); };
        if (flags & kMouseLeftDown) button(1, true);
        if (flags & kMouseLeftUp) button(1, false);
        if (flags & kMouseRightDown) button(3, true);
        if (flags & kMouseRightUp) button(3, false);
        if (flags & kMouseMiddleDown) button(2, true);
        if (flags & kMouseMiddleUp) button(2, false);
        // The side buttons: the data names which (bit 0 the first, bit 1 the second).
        if (flags & kMouseXDown) {
            if (data & 1) button(8, true);
            if (data & 2) button(9, true);
        }
        if (flags & kMouseXUp) {
            if (data & 1) button(8, false);
            if (data & 2) button(9, false);
        }
        if (flags & kMouseWheel) turn(vertical_, data, 4, 5);
        if (flags & kMouseHWheel) turn(horizontal_, data, 7, 6);
        XFlush(d_);
    }

    void keybdEvent(uint8_t vk, uint32_t flags) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready()) return;
        virtualKey(vk, !(flags & kKeyUp));
        XFlush(d_);
    }

    void sendInput(const KbInput& in) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready() || in.Type != 1) return;
        if (in.Flag & kKeyUnicode)
            unicodeUnit(in.Scan, !(in.Flag & kKeyUp));
        else
            virtualKey(uint8_t(in.VK & 0xFF), !(in.Flag & kKeyUp));
        XFlush(d_);
    }

private:
    struct Borrowed {
        KeySym sym = NoSymbol;
        MonoTime lastUse{};
        bool held = false;  // pressed through keybdEvent and not yet released
    };

    bool ready() {
        if (d_) return true;
        if (MonoClock::now() < retryAt_) return false;
        d_ = x11::openDisplay();
        int ev = 0, err = 0, major = 0, minor = 0;
        if (d_ && !XTestQueryExtension(d_, &ev, &err, &major, &minor)) {
            XCloseDisplay(d_);
            d_ = nullptr;
        }
        // Without a display every event is lost, as the system would lose it; look again later.
        if (!d_) retryAt_ = MonoClock::now() + std::chrono::seconds(5);
        return d_ != nullptr;
    }

    Keymap keymap() {
        Keymap k;
        XDisplayKeycodes(d_, &k.minCode, &k.maxCode);
        int width = 0;
        KeySym* syms = XGetKeyboardMapping(d_, KeyCode(k.minCode), k.maxCode - k.minCode + 1, &width);
        if (!syms) return Keymap{k.minCode, k.minCode - 1, 0, {}};
        k.width = width;
        k.syms.assign(syms, syms + size_t(k.maxCode - k.minCode + 1) * size_t(width));
        XFree(syms);
        return k;
    }

    // Notches of 120 become clicks of the wheel's buttons; what is left over waits for the
    // next turn the same way, and a turn the other way starts afresh.
    void turn(int32_t& rest, int32_t delta, unsigned up, unsigned down) {
        if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
        rest += delta;
        while (rest >= kNotch || rest <= -kNotch) {
            const unsigned b = rest > 0 ? up : down;
            XTestFakeButtonEvent(d_, b, True, CurrentTime);
            XTestFakeButtonEvent(d_, b, False, CurrentTime);
            rest += rest > 0 ? -kNotch : kNotch;
        }
    }

    void virtualKey(uint8_t vk, bool down) {
        if (!down) {
            // The key pressed for this virtual key goes up, whatever the layout says now.
            auto it = pressed_.find(vk);
            if (it == pressed_.end()) return;
            const int code = it->second;
            pressed_.erase(it);
            XTestFakeKeyEvent(d_, unsigned(code), False, CurrentTime);
            if (auto b = borrowed_.find(code); b != borrowed_.end()) {
                b->second.held = false;
                b->second.lastUse = MonoClock::now();
                cv_.notify_all();
            }
            return;
        }
        KeySym sym = NoSymbol, alt = NoSymbol;
        if (vk >= 'A' && vk <= 'Z') {
            sym = XK_a + (vk - 'A');
        } else if (vk >= '0' && vk <= '9') {
            sym = XK_0 + (vk - '0');
        } else if (vk >= 0x60 && vk <= 0x69) {
            sym = XK_KP_0 + (vk - 0x60);
        } else if (vk >= 0x70 && vk <= 0x87) {
            sym = XK_F1 + (vk - 0x70);
        } else {
            for (const VkSyms& e : kVkTable)
                if (e.vk == vk) sym = e.sym, alt = e.alt;
        }
        if (sym == NoSymbol) return;  // no X meaning: nothing to press
        const Keymap k = keymap();
        int code = k.carrier(sym);
        if (!code && alt != NoSymbol) code = k.carrier(alt);
        if (!code) {
            code = borrow(k, sym);
            if (!code) return;
            borrowed_[code].held = true;
        }
        pressed_[vk] = code;
        XTestFakeKeyEvent(d_, unsigned(code), True, CurrentTime);
    }

    // Text arrives as UTF-16 units, each pressed and released; a character is typed whole at
    // its (last) unit's press.
    void unicodeUnit(uint16_t unit, bool down) {
        if (!down) return;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (highSurrogate_) typeChar(0xFFFD);
            highSurrogate_ = unit;
            return;
        }
        char32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            cp = highSurrogate_ ? 0x10000 + ((char32_t(highSurrogate_) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
        else if (highSurrogate_)
            typeChar(0xFFFD);
        highSurrogate_ = 0;
        typeChar(cp);
    }

    void typeChar(char32_t cp) {
        const KeySym sym = keysymOf(cp);
        const Keymap k = keymap();
        GroupKey key;
        if (auto inGroup = keyInActiveGroup(d_, sym))
            key = *inGroup;
        else if (int code = k.find(sym, 0))
            key = {code, false};
        else
            key = {k.find(sym, 1), true};
        if (key.code && !key.shift) {
            tap(key.code);
            return;
        }
        if (key.code) {
            if (int shift = k.find(XK_Shift_L, 0)) {
                XTestFakeKeyEvent(d_, unsigned(shift), True, CurrentTime);
                tap(key.code);
                XTestFakeKeyEvent(d_, unsigned(shift), False, CurrentTime);
                return;
            }
        }
        // No key of the active layout gives it plainly: lend it a key that has no meaning. The
        // lent key has one group, which every active group falls back to.
        if (int code = borrow(k, sym)) tap(code);
    }

    void tap(int code) {
        XTestFakeKeyEvent(d_, unsigned(code), True, CurrentTime);
        XTestFakeKeyEvent(d_, unsigned(code), False, CurrentTime);
        if (auto b = borrowed_.find(code); b != borrowed_.end()) {
            b->second.lastUse = MonoClock::now();
            cv_.notify_all();
        }
    }

    // The keysym of a character; the control characters that X names are typed as those keys
    // (a line feed is Linefeed, not Return).
    static KeySym keysymOf(char32_t cp) {
        switch (cp) {
            case 0x08: return XK_BackSpace;
            case 0x09: return XK_Tab;
            case 0x0A: return XK_Linefeed;
            case 0x0D: return XK_Return;
            case 0x1B: return XK_Escape;
            case 0x7F: return XK_Delete;
        }
        if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return KeySym(cp);
        return KeySym(0x01000000 | cp);
    }

    // A keycode that gives `sym` on its first two levels: one lent before for the same keysym,
    // else one without any meaning on the layout (the highest first), else the one lent
    // longest ago and not held. 0 when there is none.
    int borrow(const Keymap& k, KeySym sym) {
        const MonoTime now = MonoClock::now();
        for (auto& [code, b] : borrowed_)
            if (b.sym == sym && k.at(code, 0) == sym) {
                b.lastUse = now;
                return code;
            }
        int code = 0;
        for (int c = k.maxCode; c > k.minCode && !code; c--)
            if (k.empty(c) && !borrowed_.count(c)) code = c;
        if (!code) {
            MonoTime oldest = MonoTime::max();
            for (auto& [c, b] : borrowed_)
                if (!b.held && b.lastUse < oldest) oldest = b.lastUse, code = c;
        }
        if (!code) return 0;
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(d_, code, 2, both, 1);
        XSync(d_, False);
        borrowed_[code] = Borrowed{sym, now, false};
        if (!restorer_.joinable()) restorer_ = std::thread([this] { restoreLoop(); });
        cv_.notify_all();
        return code;
    }

    void unbind(int code) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d_, code, 2, none, 1);
        XFlush(d_);
    }

    // Gives borrowed keycodes their emptiness back once they have rested for kBorrowLinger.
    void restoreLoop() {
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            MonoTime next = MonoTime::max();
            const MonoTime now = MonoClock::now();
            for (auto it = borrowed_.begin(); it != borrowed_.end();) {
                const MonoTime due = it->second.lastUse + kBorrowLinger;
                if (!it->second.held && due <= now) {
                    unbind(it->first);
                    it = borrowed_.erase(it);
                    continue;
                }
                if (!it->second.held) next = std::min(next, due);
                ++it;
            }
            if (next == MonoTime::max())
                cv_.wait(g);
            else
                cv_.wait_until(g, next);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    Display* d_ = nullptr;
    MonoTime retryAt_{};
    int32_t vertical_ = 0, horizontal_ = 0;
    uint16_t highSurrogate_ = 0;
    std::map<uint8_t, int> pressed_;      // virtual key -> keycode pressed for it
    std::map<int, Borrowed> borrowed_;    // keycode -> what it was lent for
    std::thread restorer_;
};

}  // namespace

InputSink& x11Input() {
    static X11Input sink;
    return sink;
}

}  // namespace zc
