#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "host/video/encoders.h"

namespace zc {

namespace {

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ';'))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

// As the command processor does: each PATH folder in turn, trying the executable extensions of
// PATHEXT (a name that already carries one of them is tried as it is). Unlike the command
// processor, neither the current folder nor relative PATH entries are searched, so a program
// planted there is never run in ffmpeg's place.
std::string findCommand(const std::string& name) {
    std::string pathext = getEnv("PATHEXT");
    std::vector<std::string> exts = splitList(pathext.empty() ? ".com;.exe;.bat;.cmd" : pathext);
    std::vector<std::string> names;
    std::string ln = lower(name);
    for (const auto& e : exts) {
        std::string le = lower(e);
        if (ln.size() > le.size() && ln.compare(ln.size() - le.size(), le.size(), le) == 0) {
            names = {name};
            break;
        }
    }
    if (names.empty())
        for (const auto& e : exts) names.push_back(name + e);
    for (const auto& dir : splitList(getEnv("PATH"))) {
        const bool absolute = (dir.size() > 2 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                              dir.rfind("\\\\", 0) == 0;
        if (!absolute) continue;
        for (const auto& n : names) {
            std::string p = joinPath(dir, n);
            if (fileExists(p)) return p;
        }
    }
    return "";
}

}  // namespace zc
