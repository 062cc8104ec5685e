/*
 * Appends call records for tests and answers failure-injection queries, both steered by
 * environment variables that are read again at every call. record opens the file named by
 * ZC_ENC_RECORD, appends one line and closes it, all under a process-wide mutex; failureInjected
 * looks a call name up in the ZC_ENC_FAIL list.
 */
#include "tools/encoder-standin/record_win.h"

#include <windows.h>

#include <mutex>
#include <vector>

namespace zc::encstandin {
namespace {

std::wstring env(const wchar_t* name) {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), DWORD(buf.size()));
    return n > 0 && n < buf.size() ? std::wstring(buf.data(), n) : std::wstring();
}

}  // namespace

void record(const std::string& line) {
    static std::mutex m;
    std::wstring path = env(L"ZC_ENC_RECORD");
    if (path.empty()) return;
    if (path[0] == L'/') path = L"Z:" + path;
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(m);
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    WriteFile(f, text.data(), DWORD(text.size()), &done, nullptr);
    CloseHandle(f);
}

bool failureInjected(const char* call) {
    // Commas around both list and name match whole entries only: in ",InitDX11,CreateComponent,"
    // the name ",InitDX11," is found but ",Init," is not.
    const std::wstring list = L"," + env(L"ZC_ENC_FAIL") + L",";
    std::wstring name = L",";
    for (const char* c = call; *c; ++c) name += wchar_t(*c);
    name += L",";
    return list.find(name) != std::wstring::npos;
}

}  // namespace zc::encstandin
