#include "host/core/autostart_request.h"

#include "base/files.h"
#include "host/core/autostart.h"
#include "host/core/log.h"

namespace zc {

bool applyAutostartRequest(const std::string& hostDir, const std::string& dataDir,
                           const std::function<void()>& turnOn) {
    std::string request;
    if (!readFileText(joinPath(hostDir, kAutostartRequestFile), request) || request.empty()) return false;
    const std::string applied = joinPath(dataDir, kAutostartAppliedFile);
    std::string done;
    if (readFileText(applied, done) && done == request) return false;
    turnOn();
    // Recorded even when the switch could not be set: the next start would fail the same way,
    // and the user can still set it in the window.
    writeFile(applied, request.data(), request.size());
    return true;
}

void applyAutostartRequest(const std::string& hostDir, const std::string& dataDir) {
    if (applyAutostartRequest(hostDir, dataDir, [] { setAutostart(true); }))
        logLine(autostartEnabled.load() ? "start with Windows turned on, as chosen when installing"
                                        : "start with Windows chosen when installing, but it could not be turned on");
}

}  // namespace zc
