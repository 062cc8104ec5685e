#include <windows.h>

#include "base/text_win.h"
#include "host/core/autostart.h"

namespace zc {

// Named by its full path: a bare "reg.exe" would be looked for beside the program first.
std::string regTool() {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";  // no tool: autostart shows as off
    return narrow(std::wstring(dir, n)) + "\\reg.exe";
}

}  // namespace zc
