// The virtual keyboard's keymap compiled by the library compositors use, so that a map the
// compositor would refuse, or a key that types something else, fails here rather than on a desktop.
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/input/input_wayland.h"

namespace zc {
namespace {

struct Compiled {
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> ctx{xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES),
                                                             xkb_context_unref};
    std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> map{nullptr, xkb_keymap_unref};
    std::unique_ptr<xkb_state, void (*)(xkb_state*)> state{nullptr, xkb_state_unref};
    explicit Compiled(const std::string& text) {
        map.reset(xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (map) state.reset(xkb_state_new(map.get()));
    }
    // What an evdev key types now.
    uint32_t sym(uint32_t evdev) { return xkb_state_key_get_one_sym(state.get(), evdev + 8); }
    void press(uint32_t evdev, bool down) { xkb_state_update_key(state.get(), evdev + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP); }
    std::string name(uint32_t sym) {
        char buf[64];
        xkb_keysym_get_name(sym, buf, sizeof buf);
        return buf;
    }
};

TEST(VirtualKeymapCompiled, EveryVirtualKeyTypesItsKeysymAndShiftGivesTheSecondLevel) {
    VirtualKeymap keymap;
    Compiled c(keymap.text());
    ASSERT_TRUE(c.map) << keymap.text();
    for (int vk = 0; vk < 256; vk++) {
        const auto k = vkKey(uint8_t(vk));
        if (!k) continue;
        // Two virtual keys may share a key (Shift and left Shift); the key types the first one's.
        EXPECT_NE(c.sym(k->evdev), uint32_t(XKB_KEY_NoSymbol)) << "vk " << vk;
    }
    EXPECT_EQ(c.sym(30), uint32_t(XKB_KEY_a));
    c.press(42, true);  // left Shift
    EXPECT_EQ(c.sym(30), uint32_t(XKB_KEY_A));
    EXPECT_EQ(c.sym(3), uint32_t(XKB_KEY_at));
    EXPECT_EQ(c.sym(39), uint32_t(XKB_KEY_colon));
    EXPECT_EQ(xkb_state_mod_name_is_active(c.state.get(), XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE), 1);
    c.press(42, false);
    c.press(29, true);  // left Control
    EXPECT_EQ(xkb_state_mod_name_is_active(c.state.get(), XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE), 1);
    EXPECT_EQ(xkb_state_mod_name_is_active(c.state.get(), XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE), 0);
    c.press(29, false);
    c.press(56, true);
    EXPECT_EQ(xkb_state_mod_name_is_active(c.state.get(), XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE), 1);
    c.press(56, false);
    c.press(125, true);
    EXPECT_EQ(xkb_state_mod_name_is_active(c.state.get(), XKB_MOD_NAME_LOGO, XKB_STATE_MODS_EFFECTIVE), 1);
    c.press(125, false);
    // The modifier bits the virtual keyboard reports are the map's own.
    EXPECT_EQ(1u << xkb_keymap_mod_get_index(c.map.get(), XKB_MOD_NAME_SHIFT), kModShift);
    EXPECT_EQ(1u << xkb_keymap_mod_get_index(c.map.get(), XKB_MOD_NAME_CTRL), kModControl);
    EXPECT_EQ(1u << xkb_keymap_mod_get_index(c.map.get(), XKB_MOD_NAME_ALT), kModAlt);
    EXPECT_EQ(1u << xkb_keymap_mod_get_index(c.map.get(), XKB_MOD_NAME_LOGO), kModSuper);
    EXPECT_EQ(1u << xkb_keymap_mod_get_index(c.map.get(), XKB_MOD_NAME_CAPS), kModLock);
}

TEST(VirtualKeymapCompiled, TheKeysymNumbersAreTheNamedKeys) {
    const struct {
        uint8_t vk;
        const char* name;
    } cases[] = {
        {0x08, "BackSpace"}, {0x09, "Tab"},      {0x0D, "Return"},        {0x13, "Pause"},
        {0x14, "Caps_Lock"}, {0x1B, "Escape"},   {0x21, "Prior"},         {0x22, "Next"},
        {0x23, "End"},       {0x24, "Home"},     {0x25, "Left"},          {0x26, "Up"},
        {0x27, "Right"},     {0x28, "Down"},     {0x2C, "Print"},         {0x2D, "Insert"},
        {0x2E, "Delete"},    {0x5B, "Super_L"},  {0x5D, "Menu"},          {0x60, "KP_0"},
        {0x6A, "KP_Multiply"}, {0x6F, "KP_Divide"}, {0x70, "F1"},         {0x87, "F24"},
        {0x90, "Num_Lock"},  {0x91, "Scroll_Lock"}, {0xA1, "Shift_R"},    {0xA3, "Control_R"},
        {0xA5, "Alt_R"},     {0xA6, "XF86Back"}, {0xAD, "XF86AudioMute"}, {0xAE, "XF86AudioLowerVolume"},
        {0xAF, "XF86AudioRaiseVolume"}, {0xB0, "XF86AudioNext"}, {0xB1, "XF86AudioPrev"},
        {0xB3, "XF86AudioPlay"}, {0xB4, "XF86Mail"}, {0xB7, "XF86Calculator"}, {0x5F, "XF86Sleep"},
        {0xC0, "grave"},     {0xDC, "backslash"},
    };
    Compiled c("");
    for (const auto& e : cases) {
        const auto k = vkKey(e.vk);
        ASSERT_TRUE(k) << int(e.vk);
        EXPECT_EQ(c.name(k->sym), e.name) << "vk " << int(e.vk);
    }
}

TEST(VirtualKeymapCompiled, LentKeysTypeTheirCharacterWhateverModifierIsDown) {
    VirtualKeymap keymap;
    bool changed = false;
    const uint32_t e = keymap.keyFor(keysymOfChar(U'\u00e9'), changed);
    const uint32_t euro = keymap.keyFor(keysymOfChar(U'\u20ac'), changed);
    const uint32_t cap = keymap.keyFor(keysymOfChar(U'A'), changed);
    Compiled c(keymap.text());
    ASSERT_TRUE(c.map) << keymap.text();
    EXPECT_EQ(xkb_keysym_to_utf32(c.sym(e)), U'\u00e9');
    EXPECT_EQ(xkb_keysym_to_utf32(c.sym(euro)), U'\u20ac');
    EXPECT_EQ(c.sym(cap), uint32_t(XKB_KEY_A));
    c.press(42, true);
    EXPECT_EQ(xkb_keysym_to_utf32(c.sym(e)), U'\u00e9');
}

}  // namespace
}  // namespace zc
