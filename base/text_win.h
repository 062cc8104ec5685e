// UTF-8 <-> UTF-16 for the Windows backends, and system error messages as UTF-8.
#pragma once
#include <string>

namespace zc {
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);
std::string winErrorText(unsigned long code);
}  // namespace zc
