// Companion files beside the host, checked against the digests recorded for this release.
#pragma once
#include <string>
#include <vector>

namespace zc {

struct CompanionFile {
    std::string relPath;   // relative to the host's folder, with the system's separator
    std::string sha256;    // 64 lowercase hex digits; empty when the file was absent at build time
};

// The table compiled into this build.
const std::vector<CompanionFile>& companionFiles();

// Checks every row against the files in `folder`; lines go to `log`. Returns true when all match.
bool checkFiles(const std::string& folder, const std::vector<CompanionFile>& rows,
                void (*log)(const std::string&));
// Runs the check once at start-up and sets filesVerified.
void checkIntegrity();

}  // namespace zc
