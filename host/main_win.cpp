// The Windows host's entry point: a GUI program, whose arguments come from the command line as
// one UTF-16 text.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "host/run.h"

namespace zc {
namespace {

std::vector<std::string> commandLineArgs() {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 1; i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? len - 1 : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), len, nullptr, nullptr);
        out.push_back(std::move(s));
    }
    LocalFree(argv);
    return out;
}

}  // namespace
}  // namespace zc

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return zc::run(zc::commandLineArgs(), {"windows", true, ""}); }
