#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/core/safe.h"

namespace zc {

// Return addresses relative to the module they fall in; symbols are not shipped.
std::string stackTrace() {
    void* frames[62];
    USHORT n = CaptureStackBackTrace(1, 62, frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        HMODULE mod = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(frames[i]), &mod) && mod) {
            GetModuleFileNameA(mod, name, MAX_PATH);
            const char* base = std::strrchr(name, '\\');
            char line[MAX_PATH + 64];
            std::snprintf(line, sizeof line, "%s+0x%llx\n", base ? base + 1 : name,
                          (unsigned long long)(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(mod)));
            out += line;
        } else {
            char line[64];
            std::snprintf(line, sizeof line, "%p\n", frames[i]);
            out += line;
        }
    }
    return out;
}

}  // namespace zc
