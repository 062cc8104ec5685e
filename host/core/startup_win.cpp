// The Windows side of the start-up commands: the foreground rule of a second start, and the
// standard output a GUI program may have been handed.
#include <windows.h>

#include "host/core/startup.h"

namespace zc {

void letRunningHostTakeFront() {
    // Found by class in this session's desktop, which is where the host that the single-instance
    // mutex (per session too) found runs. A hidden window counts: the show request is what makes
    // it visible.
    HWND w = FindWindowW(L"ZephyrcastMain", nullptr);
    if (!w) return;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != 0 && pid != GetCurrentProcessId()) AllowSetForegroundWindow(pid);
}

void printLine(const std::string& line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\r\n";
    DWORD done = 0;
    WriteFile(out, text.data(), DWORD(text.size()), &done, nullptr);
}

}  // namespace zc
