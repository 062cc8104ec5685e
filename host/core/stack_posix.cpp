#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "host/core/safe.h"

namespace zc {

std::string stackTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 1; i < n; ++i) {
        out += names ? names[i] : "?";
        out += '\n';
    }
    std::free(names);
    return out;
}

}  // namespace zc
