// JSON text the way the host has always written it: strings with <, > and & as \u escapes
// (safe to embed in a page), control characters escaped, invalid UTF-8 replaced by U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace zc {
// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
}  // namespace zc
