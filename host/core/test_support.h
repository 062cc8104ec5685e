// A private temporary folder per test, removed afterwards.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace zc::test {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
        auto base = std::filesystem::temp_directory_path() /
                    ("zc-test-" + std::to_string(reinterpret_cast<uintptr_t>(this) ^ uintptr_t(time(nullptr))) + "-" +
                     std::to_string(n++));
        std::filesystem::create_directories(base);
        path_ = base.u8string().size() ? std::string(reinterpret_cast<const char*>(base.u8string().c_str())) : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return joinPath(path_, name); }

private:
    std::string path_;
};

inline std::string slurp(const std::string& path) {
    std::string s;
    readFileText(path, s);
    return s;
}

}  // namespace zc::test
