#include <sys/stat.h>

#include "host/vr/unregister_all.h"

namespace zc {

std::string profilesFolder() { return "/home"; }

bool linkBetween(const std::string& root, const std::string& path) {
    std::string p = path;
    while (p.size() > root.size()) {
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
        const size_t cut = p.find_last_of('/');
        if (cut == std::string::npos) break;
        p.resize(cut);
    }
    return false;
}

}  // namespace zc
