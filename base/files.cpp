#include "base/files.h"

namespace zc {

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    char last = a.back();
    if (last == pathSep() || last == '/') return a + b;
    return a + pathSep() + b;
}

std::string exeDir(std::string* err) {
    std::string p = exePath(err);
    if (p.empty()) return "";
    size_t cut = p.find_last_of(pathSep() == '/' ? "/" : "\\/");
    if (cut == std::string::npos) return "";
    return cut == 0 ? p.substr(0, 1) : p.substr(0, cut);
}

bool readFile(const std::string& path, Bytes& out, std::string* err) {
    Bytes b;
    if (auto size = fileSize(path)) b.reserve(size_t(*size));
    if (!readFileStreamed(path, 64 * 1024, [&](const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }, err))
        return false;
    out = std::move(b);
    return true;
}

bool readFileText(const std::string& path, std::string& out, std::string* err) {
    Bytes b;
    if (!readFile(path, b, err)) return false;
    out.assign(b.begin(), b.end());
    return true;
}

}  // namespace zc
