// Conversions between the UTF-8 of the viewer link and the UTF-16 of the Windows text APIs.
// Malformed input never fails: it is replaced or dropped as each direction needs.
#pragma once
#include <string>
#include <string_view>

namespace zc {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of a UTF-8 walk. A byte that does not start a valid sequence (a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a truncated sequence) yields
// U+FFFD with a width of 1, so the walk resumes at the very next byte. `s` must not be empty.
struct Utf8Step {
    char32_t cp;
    size_t width;
    bool valid;
};
Utf8Step utf8Next(std::string_view s);

// UTF-8 to UTF-16 code units, high surrogate first for code points above U+FFFF.
std::u16string utf8ToUtf16(std::string_view s);
// UTF-16 units to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);
// The text with every byte that does not start a valid sequence removed.
std::string dropInvalidUtf8(std::string_view s);

}  // namespace zc
