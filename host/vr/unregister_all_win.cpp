#include <windows.h>

#include "base/text_win.h"
#include "host/vr/unregister_all.h"

namespace zc {

std::string profilesFolder() {
    // Bound by name: the host links no user-profile library for this one call.
    using Fn = BOOL(WINAPI*)(LPWSTR, LPDWORD);
    HMODULE lib = LoadLibraryW(L"userenv.dll");
    if (!lib) return "";
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, "GetProfilesDirectoryW")));
    wchar_t buf[MAX_PATH];
    DWORD n = MAX_PATH;
    std::string out;
    if (fn && fn(buf, &n)) out = narrow(buf);
    FreeLibrary(lib);
    return out;
}

bool linkBetween(const std::string& root, const std::string& path) {
    std::wstring p = widen(path);
    const std::wstring r = widen(root);
    // Walks up from the path to the root, so every folder in between is looked at.
    while (p.size() > r.size()) {
        const DWORD a = GetFileAttributesW(p.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
        const size_t cut = p.find_last_of(L"\\/");
        if (cut == std::wstring::npos) break;
        p.resize(cut);
    }
    return false;
}

}  // namespace zc
