#include <windows.h>

#include "base/text_win.h"
#include "host/vr/write_probe.h"

namespace zc {

std::string probeWritable(const std::string& path) {
    const std::wstring w = widen(path);
    const bool exists = GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
    // The rewrite asks for write access sharing only reading; so does this, so another
    // program's open handle that would refuse the rewrite refuses this too. OPEN_EXISTING never
    // truncates; a new file goes again when its handle closes.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, exists ? OPEN_EXISTING : CREATE_NEW,
                           exists ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "open " + path + " for writing: " + winErrorText(GetLastError());
    CloseHandle(h);
    return "";
}

}  // namespace zc
