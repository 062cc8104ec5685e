#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/files.h"
#include "host/video/encoders.h"

namespace zc {

std::string findCommand(const std::string& name) {
    std::stringstream dirs(getEnv("PATH"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) dir = ".";  // an empty entry means the current folder
        std::string p = joinPath(dir, name);
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace zc
