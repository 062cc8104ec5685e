#include "host/core/integrity.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "host/core/state.h"

namespace zc {

namespace {
std::string nativeSeparators(std::string p) {
    for (char& c : p) if (c == '/' || c == '\\') c = pathSep();
    return p;
}
}  // namespace

bool checkFiles(const std::string& folder, const std::vector<CompanionFile>& rows, void (*log)(const std::string&)) {
    bool ok = true;
    for (const auto& row : rows) {
        std::string rel = nativeSeparators(row.relPath);
        std::string err;
        std::string digest = sha256File(joinPath(folder, rel), &err);
        if (digest.empty()) {
            log(fmt::format("integrity check: missing/unreadable {} {}", rel, err));
            ok = false;
        } else if (digest != row.sha256) {
            log(fmt::format("integrity check: FAILED for {} (file does not match this release)", rel));
            ok = false;
        }
    }
    if (!ok)
        log("integrity check: one or more bundled files do not match - video, VR and gamepad are disabled until "
            "you reinstall Zephyrcast");
    return ok;
}

}  // namespace zc
