// Kept apart from checkFiles: it needs the digest table that only the host executable links in.
#include "base/files.h"
#include "host/core/integrity.h"
#include "host/core/log.h"
#include "host/core/state.h"

namespace zc {

void checkIntegrity() {
    std::string err;
    std::string exe = exePath(&err);
    if (exe.empty()) {
        logLine("integrity check: could not locate exe: " + err);
        filesVerified = false;
        return;
    }
    std::string folder = exeDir();
    filesVerified = checkFiles(folder, companionFiles(), [](const std::string& line) { logLine(line); });
}

}  // namespace zc
