#include "host/input/input_wayland.h"

#include <algorithm>
#include <cstdio>

#include "host/picture/monitors.h"

namespace zc {

namespace {

constexpr uint32_t kMouseHWheel = 0x1000;
constexpr int32_t kNotch = 120;

// X keysym values (public, fixed numbers); written out so that this file needs no X headers.
namespace ks {
constexpr uint32_t BackSpace = 0xff08, Tab = 0xff09, Linefeed = 0xff0a, Return = 0xff0d,
                   Pause = 0xff13, Scroll_Lock = 0xff14, Escape = 0xff1b, Muhenkan = 0xff22, Henkan = 0xff23,
                   Hangul = 0xff31, Hangul_Hanja = 0xff34, Home = 0xff50, Left = 0xff51, Up = 0xff52,
                   Right = 0xff53, Down = 0xff54, Prior = 0xff55, Next = 0xff56, End = 0xff57, Select = 0xff60,
                   Print = 0xff61, Execute = 0xff62, Insert = 0xff63, Menu = 0xff67, Cancel = 0xff69,
                   Help = 0xff6a, Num_Lock = 0xff7f, KP_Multiply = 0xffaa, KP_Add = 0xffab,
                   KP_Separator = 0xffac, KP_Subtract = 0xffad, KP_Decimal = 0xffae, KP_Divide = 0xffaf,
                   KP_0 = 0xffb0, F1 = 0xffbe, Shift_L = 0xffe1, Shift_R = 0xffe2, Control_L = 0xffe3,
                   Control_R = 0xffe4, Caps_Lock = 0xffe5, Alt_L = 0xffe9, Alt_R = 0xffea, Super_L = 0xffeb,
                   Super_R = 0xffec, Delete = 0xffff;
constexpr uint32_t XF86AudioLowerVolume = 0x1008ff11, XF86AudioMute = 0x1008ff12,
                   XF86AudioRaiseVolume = 0x1008ff13, XF86AudioPlay = 0x1008ff14, XF86AudioStop = 0x1008ff15,
                   XF86AudioPrev = 0x1008ff16, XF86AudioNext = 0x1008ff17, XF86HomePage = 0x1008ff18,
                   XF86Mail = 0x1008ff19, XF86Search = 0x1008ff1b, XF86Calculator = 0x1008ff1d,
                   XF86Back = 0x1008ff26, XF86Forward = 0x1008ff27, XF86Stop = 0x1008ff28,
                   XF86Refresh = 0x1008ff29, XF86Sleep = 0x1008ff2f, XF86Favorites = 0x1008ff30,
                   XF86AudioMedia = 0x1008ff32, XF86MyComputer = 0x1008ff33;
}  // namespace ks

struct VkEntry {
    uint8_t vk;
    VkKey key;
};

// Virtual keys by their meaning on a US keyboard. Letters, digits and F keys are filled in by
// range in vkKey.
constexpr VkEntry kVkTable[] = {
    {0x03, {223, ks::Cancel, 0, false}},
    {0x08, {14, ks::BackSpace, 0, false}},
    {0x09, {15, ks::Tab, 0, false}},
    {0x0D, {28, ks::Return, 0, false}},
    {0x10, {42, ks::Shift_L, 0, false}},
    {0x11, {29, ks::Control_L, 0, false}},
    {0x12, {56, ks::Alt_L, 0, false}},
    {0x13, {119, ks::Pause, 0, false}},
    {0x14, {58, ks::Caps_Lock, 0, false}},
    {0x15, {122, ks::Hangul, 0, false}},
    {0x19, {123, ks::Hangul_Hanja, 0, false}},
    {0x1B, {1, ks::Escape, 0, false}},
    {0x1C, {92, ks::Henkan, 0, false}},
    {0x1D, {94, ks::Muhenkan, 0, false}},
    {0x20, {57, ' ', 0, false}},
    {0x21, {104, ks::Prior, 0, false}},
    {0x22, {109, ks::Next, 0, false}},
    {0x23, {107, ks::End, 0, false}},
    {0x24, {102, ks::Home, 0, false}},
    {0x25, {105, ks::Left, 0, false}},
    {0x26, {103, ks::Up, 0, false}},
    {0x27, {106, ks::Right, 0, false}},
    {0x28, {108, ks::Down, 0, false}},
    {0x29, {132, ks::Select, 0, false}},
    {0x2A, {210, ks::Print, 0, false}},
    {0x2B, {134, ks::Execute, 0, false}},
    {0x2C, {99, ks::Print, 0, false}},
    {0x2D, {110, ks::Insert, 0, false}},
    {0x2E, {111, ks::Delete, 0, false}},
    {0x2F, {138, ks::Help, 0, false}},
    {0x5B, {125, ks::Super_L, 0, false}},
    {0x5C, {126, ks::Super_R, 0, false}},
    {0x5D, {127, ks::Menu, 0, false}},
    {0x5F, {142, ks::XF86Sleep, 0, false}},
    {0x6A, {55, ks::KP_Multiply, 0, false}},
    {0x6B, {78, ks::KP_Add, 0, false}},
    {0x6C, {95, ks::KP_Separator, 0, false}},
    {0x6D, {74, ks::KP_Subtract, 0, false}},
    {0x6E, {83, ks::KP_Decimal, 0, false}},
    {0x6F, {98, ks::KP_Divide, 0, false}},
    {0x90, {69, ks::Num_Lock, 0, false}},
    {0x91, {70, ks::Scroll_Lock, 0, false}},
    {0xA0, {42, ks::Shift_L, 0, false}},
    {0xA1, {54, ks::Shift_R, 0, false}},
    {0xA2, {29, ks::Control_L, 0, false}},
    {0xA3, {97, ks::Control_R, 0, false}},
    {0xA4, {56, ks::Alt_L, 0, false}},
    {0xA5, {100, ks::Alt_R, 0, false}},
    {0xA6, {158, ks::XF86Back, 0, false}},
    {0xA7, {159, ks::XF86Forward, 0, false}},
    {0xA8, {173, ks::XF86Refresh, 0, false}},
    {0xA9, {128, ks::XF86Stop, 0, false}},
    {0xAA, {217, ks::XF86Search, 0, false}},
    {0xAB, {156, ks::XF86Favorites, 0, false}},
    {0xAC, {172, ks::XF86HomePage, 0, false}},
    {0xAD, {113, ks::XF86AudioMute, 0, false}},
    {0xAE, {114, ks::XF86AudioLowerVolume, 0, false}},
    {0xAF, {115, ks::XF86AudioRaiseVolume, 0, false}},
    {0xB0, {163, ks::XF86AudioNext, 0, false}},
    {0xB1, {165, ks::XF86AudioPrev, 0, false}},
    {0xB2, {166, ks::XF86AudioStop, 0, false}},
    {0xB3, {164, ks::XF86AudioPlay, 0, false}},
    {0xB4, {155, ks::XF86Mail, 0, false}},
    {0xB5, {226, ks::XF86AudioMedia, 0, false}},
    {0xB6, {157, ks::XF86MyComputer, 0, false}},
    {0xB7, {140, ks::XF86Calculator, 0, false}},
    {0xBA, {39, ';', ':', true}},
    {0xBB, {13, '=', '+', true}},
    {0xBC, {51, ',', '<', true}},
    {0xBD, {12, '-', '_', true}},
    {0xBE, {52, '.', '>', true}},
    {0xBF, {53, '/', '?', true}},
    {0xC0, {41, '`', '~', true}},
    {0xDB, {26, '[', '{', true}},
    {0xDC, {43, '\\', '|', true}},
    {0xDD, {27, ']', '}', true}},
    {0xDE, {40, '\'', '"', true}},
    {0xE2, {86, '<', '>', true}},
};

// evdev keys of the letters A..Z, the digits 0..9 (with their shifted US symbols) and F1..F24.
constexpr uint8_t kLetterKeys[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr uint8_t kDigitKeys[10] = {11, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr char kDigitShifted[10] = {')', '!', '@', '#', '$', '%', '^', '&', '*', '('};
constexpr uint16_t kFKeys[24] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88,
                                 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194};
constexpr uint8_t kKeypadDigits[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

// The highest evdev key a keymap can name (XKB key codes stop at 255, 8 above evdev's).
constexpr uint32_t kMaxEvdev = 247;

}  // namespace

std::optional<VkKey> vkKey(uint8_t vk) {
    if (vk >= 'A' && vk <= 'Z') return VkKey{kLetterKeys[vk - 'A'], uint32_t('a' + (vk - 'A')), vk, true};
    if (vk >= '0' && vk <= '9') return VkKey{kDigitKeys[vk - '0'], vk, uint32_t(kDigitShifted[vk - '0']), true};
    if (vk >= 0x60 && vk <= 0x69) return VkKey{kKeypadDigits[vk - 0x60], ks::KP_0 + (vk - 0x60), 0, false};
    if (vk >= 0x70 && vk <= 0x87) return VkKey{kFKeys[vk - 0x70], ks::F1 + (vk - 0x70), 0, false};
    for (const VkEntry& e : kVkTable)
        if (e.vk == vk) return e.key;
    return std::nullopt;
}

uint32_t keysymOfChar(char32_t cp) {
    switch (cp) {
        case 0x08: return ks::BackSpace;
        case 0x09: return ks::Tab;
        case 0x0A: return ks::Linefeed;
        case 0x0D: return ks::Return;
        case 0x1B: return ks::Escape;
        case 0x7F: return ks::Delete;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return uint32_t(cp);
    return 0x01000000u | uint32_t(cp);
}

std::vector<VkKey> usKeys() {
    std::map<uint32_t, VkKey> keys;
    for (int vk = 0; vk < 256; vk++)
        if (auto k = vkKey(uint8_t(vk))) keys.emplace(k->evdev, *k);
    std::vector<VkKey> out;
    for (auto& [code, k] : keys) out.push_back(k);
    return out;
}

MonitorPoint monitorPoint(int32_t x, int32_t y) {
    const std::vector<Rect> list = monitors();
    Rect r = list.empty() ? Rect{0, 0, 1920, 1080} : list.front();
    for (const Rect& m : list)
        if (x >= m.L && x < m.R && y >= m.T && y < m.B) {
            r = m;
            break;
        }
    MonitorPoint p;
    p.area = ScreenArea{r.L, r.T, r.R - r.L, r.B - r.T};
    // Positions past the edge are pinned to it, as the system keeps the pointer on the desktop.
    p.x = int32_t(std::clamp<int64_t>(int64_t(x) - r.L, 0, std::max<int64_t>(0, int64_t(p.area.width) - 1)));
    p.y = int32_t(std::clamp<int64_t>(int64_t(y) - r.T, 0, std::max<int64_t>(0, int64_t(p.area.height) - 1)));
    return p;
}

int32_t WheelSteps::add(int32_t delta) {
    if ((rest_ > 0 && delta < 0) || (rest_ < 0 && delta > 0)) rest_ = 0;
    rest_ += delta;
    const int32_t steps = rest_ / kNotch;
    rest_ -= steps * kNotch;
    return steps;
}

std::vector<char32_t> Utf16Joiner::add(uint16_t unit) {
    std::vector<char32_t> out;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high_) out.push_back(0xFFFD);
        high_ = unit;
        return out;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.push_back(high_ ? 0x10000 + ((char32_t(high_) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD);
    } else {
        if (high_) out.push_back(0xFFFD);
        out.push_back(unit);
    }
    high_ = 0;
    return out;
}

VirtualKeymap::VirtualKeymap(size_t spareLimit) : base_(usKeys()) {
    // Lent keys come from the top of the range, far from the keys the table uses.
    for (uint32_t code = kMaxEvdev; code > 0 && (spareLimit == 0 || spare_.size() < spareLimit); code--)
        if (std::none_of(base_.begin(), base_.end(), [&](const VkKey& k) { return k.evdev == code; }))
            spare_.push_back(code);
}

uint32_t VirtualKeymap::keyFor(uint32_t keysym, bool& changed, uint32_t busy) {
    changed = false;
    if (keysym == 0) return 0;
    for (const VkKey& k : base_)
        if (k.sym == keysym) return k.evdev;
    uses_++;
    for (auto& [code, sym] : lent_)
        if (sym == keysym) {
            lastUse_[code] = uses_;
            return code;
        }
    uint32_t code = 0;
    for (uint32_t c : spare_)
        if (!lent_.count(c)) {
            code = c;
            break;
        }
    if (!code) {
        uint64_t oldest = UINT64_MAX;
        for (auto& [c, use] : lastUse_)
            if (c != busy && use < oldest) oldest = use, code = c;
    }
    if (!code) return 0;
    lent_[code] = keysym;
    lastUse_[code] = uses_;
    changed = true;
    return code;
}

std::string VirtualKeymap::text() const {
    auto hex = [](uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", unsigned(v));
        return std::string(buf);
    };
    std::string keycodes, symbols;
    auto keyName = [](uint32_t evdev) { return "<K" + std::to_string(evdev + 8) + ">"; };
    for (const VkKey& k : base_) {
        keycodes += "    " + keyName(k.evdev) + " = " + std::to_string(k.evdev + 8) + ";\n";
        const bool letter = k.sym >= 'a' && k.sym <= 'z';
        const char* type = k.shifted == 0 ? "ONE_LEVEL" : letter ? "ALPHABETIC" : "TWO_LEVEL";
        symbols += "    key " + keyName(k.evdev) + " { type = \"" + type + "\", [ " + hex(k.sym) +
                   (k.shifted ? ", " + hex(k.shifted) : std::string()) + " ] };\n";
    }
    for (const auto& [code, sym] : lent_) {
        keycodes += "    " + keyName(code) + " = " + std::to_string(code + 8) + ";\n";
        symbols += "    key " + keyName(code) + " { type = \"ONE_LEVEL\", [ " + hex(sym) + " ] };\n";
    }
    // The modifiers act through the compatibility rules below, found by the keys' keysyms.
    symbols +=
        "    modifier_map Shift { <K50>, <K62> };\n"
        "    modifier_map Lock { <K66> };\n"
        "    modifier_map Control { <K37>, <K105> };\n"
        "    modifier_map Mod1 { <K64>, <K108> };\n"
        "    modifier_map Mod2 { <K77> };\n"
        "    modifier_map Mod4 { <K133>, <K134> };\n";
    return "xkb_keymap {\n"
           "xkb_keycodes \"zc\" {\n    minimum = 8;\n    maximum = 255;\n" +
           keycodes +
           "};\n"
           "xkb_types \"zc\" {\n"
           "    virtual_modifiers NumLock;\n"
           "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
           "    type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;\n"
           "        level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
           "    type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
           "        level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
           "};\n"
           "xkb_compatibility \"zc\" {\n"
           "    virtual_modifiers NumLock;\n"
           "    interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
           "    interpret Shift_R { action = SetMods(modifiers = Shift); };\n"
           "    interpret Control_L { action = SetMods(modifiers = Control); };\n"
           "    interpret Control_R { action = SetMods(modifiers = Control); };\n"
           "    interpret Alt_L { action = SetMods(modifiers = Mod1); };\n"
           "    interpret Alt_R { action = SetMods(modifiers = Mod1); };\n"
           "    interpret Super_L { action = SetMods(modifiers = Mod4); };\n"
           "    interpret Super_R { action = SetMods(modifiers = Mod4); };\n"
           "    interpret Caps_Lock { action = LockMods(modifiers = Lock); };\n"
           "    interpret Num_Lock { virtualModifier = NumLock; action = LockMods(modifiers = NumLock); };\n"
           "};\n"
           "xkb_symbols \"zc\" {\n" +
           symbols +
           "};\n"
           "};\n";
}

uint32_t modifierOf(uint32_t evdev) {
    switch (evdev) {
        case 42: case 54: return kModShift;
        case 29: case 97: return kModControl;
        case 56: case 100: return kModAlt;
        case 125: case 126: return kModSuper;
        default: return 0;
    }
}

void PortalInput::setDevices(RemoteDesktopDevices* devices) {
    std::lock_guard<std::mutex> g(m_);
    dev_ = devices;
    // What was pressed through the old session is that session's; a new one starts with nothing.
    pressed_.clear();
}

bool PortalInput::active() {
    std::lock_guard<std::mutex> g(m_);
    return dev_ && (dev_->pointerAvailable() || dev_->keyboardAvailable());
}

void PortalInput::setCursorPos(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(m_);
    if (!dev_ || !dev_->pointerAvailable()) return;
    const MonitorPoint p = monitorPoint(x, y);
    dev_->pointerMotionAbsolute(double(p.x), double(p.y));
}

void PortalInput::button(int32_t code, bool down) {
    dev_->pointerButton(code, down);
}

void PortalInput::mouseEvent(uint32_t flags, int32_t data) {
    std::lock_guard<std::mutex> g(m_);
    if (!dev_ || !dev_->pointerAvailable()) return;
    mouseButtons(flags, data, [this](int32_t code, bool down) { button(code, down); });
    // A notch away from the user is a step up, which the portal counts as negative.
    if (flags & kMouseWheel)
        if (int32_t steps = vertical_.add(data)) dev_->pointerAxisDiscrete(0, -steps);
    if (flags & kMouseHWheel)
        if (int32_t steps = horizontal_.add(data)) dev_->pointerAxisDiscrete(1, steps);
}

void PortalInput::key(uint8_t vk, bool down) {
    if (!down) {
        auto it = pressed_.find(vk);
        if (it == pressed_.end()) return;
        const Pressed p = it->second;
        pressed_.erase(it);
        if (p.sym)
            dev_->keyboardKeysym(p.code, false);
        else
            dev_->keyboardKeycode(int32_t(p.code), false);
        return;
    }
    const std::optional<VkKey> k = vkKey(vk);
    if (!k) return;
    // A second press of a held key repeats it, and its one release lets go of it.
    const Pressed p{k->character, k->character ? k->sym : k->evdev};
    pressed_[vk] = p;
    if (p.sym)
        dev_->keyboardKeysym(p.code, true);
    else
        dev_->keyboardKeycode(int32_t(p.code), true);
}

void PortalInput::keybdEvent(uint8_t vk, uint32_t flags) {
    std::lock_guard<std::mutex> g(m_);
    if (!dev_ || !dev_->keyboardAvailable()) return;
    key(vk, !(flags & kKeyUp));
}

void PortalInput::sendInput(const KbInput& in) {
    std::lock_guard<std::mutex> g(m_);
    if (!dev_ || !dev_->keyboardAvailable() || in.Type != 1) return;
    if (!(in.Flag & kKeyUnicode)) {
        key(uint8_t(in.VK & 0xFF), !(in.Flag & kKeyUp));
        return;
    }
    // A character is typed whole (down and up) at its last unit's press.
    if (in.Flag & kKeyUp) return;
    for (char32_t cp : joiner_.add(in.Scan)) {
        const uint32_t sym = keysymOfChar(cp);
        dev_->keyboardKeysym(sym, true);
        dev_->keyboardKeysym(sym, false);
    }
}

}  // namespace zc
