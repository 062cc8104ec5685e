// The Linux host's folders, after the desktop's base-directory rules: settings and PIN under the
// configuration home, logs under the state home. Both are made private to the user: the PIN in
// config.json lets anyone who reads it pair with this desktop and drive it.
#include <sys/stat.h>

#include "base/files.h"
#include "host/core/data_dir.h"

namespace zc {

namespace {

// $VAR when it is an absolute path (relative values are to be ignored), else $HOME/fallback,
// else the temporary folder.
std::string baseDir(const char* var, const char* homeRelative) {
    std::string v = getEnv(var);
    if (!v.empty() && v[0] == '/') return v;
    std::string home = getEnv("HOME");
    if (!home.empty() && home[0] == '/') return home + "/" + homeRelative;
    return tempDir();
}

// Creates every missing folder of `path` with mode 0700; folders that exist keep their mode.
void makePrivateDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
    }
}

std::string ownDir(const char* var, const char* homeRelative) {
    std::string dir = baseDir(var, homeRelative) + "/zephyrcast";
    makePrivateDirs(dir);
    return dir;
}

}  // namespace

std::string dataDir() { return ownDir("XDG_CONFIG_HOME", ".config"); }

std::string logDir() { return ownDir("XDG_STATE_HOME", ".local/state"); }

}  // namespace zc
