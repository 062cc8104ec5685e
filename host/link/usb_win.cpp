/*
 * Finds adb on Windows by walking PATH, split at semicolons, with surrounding quotes removed from
 * each entry. Entries that are not absolute are skipped. Within each folder the PATHEXT extensions
 * are tried in order, with .COM;.EXE;.BAT;.CMD when PATHEXT is empty. Folder order outranks
 * extension order, and the first existing file wins.
 */
#include <cctype>

#include "base/files.h"
#include "host/link/usb.h"

namespace zc {

std::string adbFileName() { return "adb.exe"; }

namespace {
// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty string gives one empty piece,
// so callers must skip them.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(';', start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "C:\x" and "C:/x" count, as does a name starting with two backslashes; "C:x" and "x" do not.
bool absoluteDir(const std::string& d) {
    return (d.size() >= 3 && std::isalpha(uint8_t(d[0])) && d[1] == ':' && (d[2] == '\\' || d[2] == '/')) ||
           d.rfind("\\\\", 0) == 0;
}
}  // namespace

std::string findOnPath(const std::string& name) {
    std::string exts = getEnv("PATHEXT");
    if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
    for (std::string dir : splitList(getEnv("PATH"))) {
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        // Relative entries would let the current folder supply the tool.
        if (!absoluteDir(dir)) continue;
        for (const std::string& ext : splitList(exts)) {
            if (ext.empty()) continue;
            std::string candidate = joinPath(dir, name + ext);
            if (fileExists(candidate)) return candidate;
        }
    }
    return {};
}

}  // namespace zc
