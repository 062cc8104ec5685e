#include "host/input/text.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

struct Utf8Case {
    const char* name;
    std::string in;
    std::u16string units;     // utf8ToUtf16
    std::string kept;         // dropInvalidUtf8
};

TEST(Text, Utf8WalkGivesUnitsAndDropsInvalidBytes) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", u"", ""},
        {"ascii with controls", "a\nb\t", u"a\nb\t", "a\nb\t"},
        {"e-acute", "\xC3\xA9", u"\u00E9", "\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC", "\xE2\x82\xAC"},
        {"astral as a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {"NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"stray continuation", "a\x80z", u"a\uFFFDz", "az"},
        {"lone lead byte", "\xFF", u"\uFFFD", ""},
        {"truncated: one replacement per byte", "\xE2\x82", u"\uFFFD\uFFFD", ""},
        {"truncated then ascii", "\xE2\x82" "A", u"\uFFFD\uFFFDA", "A"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", ""},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", ""},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", ""},
        {"replacement char itself is valid", "\xEF\xBF\xBD", u"\uFFFD", "\xEF\xBF\xBD"},
        {"valid after invalid lead", "\xF0\xC3\xA9", u"\uFFFD\u00E9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ToUtf16(c.in), c.units);
        EXPECT_EQ(dropInvalidUtf8(c.in), c.kept);
    }
}

TEST(Text, Utf16ToUtf8ReplacesUnpairedSurrogates) {
    const struct {
        const char* name;
        std::u16string in;
        std::string out;
    } cases[] = {
        {"empty", u"", ""},
        {"e-acute", u"\u00E9", "\xC3\xA9"},
        {"two-byte boundary", u"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
        {"lone low", u"\xDE00" "b", "\xEF\xBF\xBD" "b"},
        {"high then non-surrogate", u"\xD83Dx", "\xEF\xBF\xBDx"},
        {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16ToUtf8(c.in), c.out);
    }
}

TEST(Text, EveryValidCodePointRoundTrips) {
    for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x20000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::u16string u;
        if (cp > 0xFFFF) {
            u += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            u += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            u += char16_t(cp);
        }
        std::string s = utf16ToUtf8(u);
        ASSERT_EQ(utf8ToUtf16(s), u) << std::hex << uint32_t(cp);
        ASSERT_EQ(dropInvalidUtf8(s), s) << std::hex << uint32_t(cp);
    }
}

}  // namespace
}  // namespace zc
