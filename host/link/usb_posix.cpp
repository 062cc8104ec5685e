#include <unistd.h>

#include "base/files.h"
#include "host/link/usb.h"

namespace zc {

std::string adbFileName() { return "adb"; }

std::string findOnPath(const std::string& name) {
    const std::string path = getEnv("PATH");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // Relative entries (and the empty one, meaning the current folder) would let whatever
        // folder the host happens to run in supply the tool.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = joinPath(dir, name);
        if (access(candidate.c_str(), X_OK) == 0 && fileExists(candidate)) return candidate;
    }
    return {};
}

}  // namespace zc
