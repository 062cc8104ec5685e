// A stand-in for the system's netsh in the test prefix (Wine's own has no firewall): appends its
// arguments as one line, separated by single blanks, to the file named by ZC_NETSH_RECORD (or
// netsh-record.txt beside itself), and succeeds.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring recordPath() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(L"ZC_NETSH_RECORD", buf, DWORD(std::size(buf)));
    if (n > 0 && n < std::size(buf)) return buf;
    n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"netsh-record.txt";
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 1;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += utf8(argv[i]);
    }
    line += "\r\n";
    LocalFree(argv);
    HANDLE f = CreateFileW(recordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD done = 0;
    const BOOL ok = WriteFile(f, line.data(), DWORD(line.size()), &done, nullptr);
    CloseHandle(f);
    return ok && done == line.size() ? 0 : 1;
}
