/*
 * Windows versions of the log's platform helpers, which work in UTF-16 and convert paths to and
 * from UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/text_win.h"
#include "vrdriver/dlog.h"

namespace zc::vrd {

FILE* openAppend(const std::string& path) { return _wfopen(widen(path).c_str(), L"ab"); }

TimeOfDay localTimeOfDay() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

std::string driverLogPath() {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
    // On success n is the length without the terminator; when buf is too small it is the size
    // needed. So only 0 < n < 32768 means a whole value was read.
    if (n > 0 && n < 32768) {
        std::wstring dir = std::wstring(buf, n) + L"\\Zephyrcast";
        CreateDirectoryW(dir.c_str(), nullptr);  // an error (it exists) is of no interest
        return narrow(dir + L"\\vrdriver.log");
    }
    n = GetTempPathW(MAX_PATH + 1, buf);  // ends with a backslash
    std::wstring t = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L".\\");
    return narrow(t + L"zephyrcast_vrdriver.log");
}

}  // namespace zc::vrd
