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
        // Empty and relative entries name the current folder, which is never searched: a
        // program planted there must not be run in ffmpeg's place.
        if (dir.empty() || dir[0] != '/') continue;
        std::string p = joinPath(dir, name);
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace zc
