#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include "base/test_child_args.h"
#include "base/text_win.h"

namespace zc {
// Splits the raw command line with the system's own rules, which is what the quoting in
// Process::start has to satisfy.
std::vector<std::string> childArgs(int, char**) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(narrow(w[i]));
    LocalFree(w);
    return out;
}
}  // namespace zc
