#include "host/core/data_dir.h"

#include "base/files.h"

namespace zc {

std::string dataDir() {
    std::string base = getEnv("LOCALAPPDATA");
    if (base.empty()) base = userConfigDir();
    if (base.empty()) base = tempDir();
    std::string dir = joinPath(base, "Zephyrcast");
    makeDirs(dir);
    return dir;
}

std::string logDir() { return dataDir(); }

}  // namespace zc
