#include "host/core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/files.h"

namespace zc {

namespace {
std::mutex g_logMx;
FILE* g_logFile = nullptr;  // null: lines go to stderr
constexpr uint64_t kRotateAbove = 2097152;
}  // namespace

std::string logStamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(us));
}

void logLine(std::string_view msg) {
    std::string line = logStamp();
    line.append(msg);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard<std::mutex> g(g_logMx);
    FILE* f = g_logFile ? g_logFile : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

bool openLog(const std::string& dir) {
    std::string path = joinPath(dir, "host.log");
    if (auto size = fileSize(path); size && *size > kRotateAbove) renameFile(path, joinPath(dir, "host.old.log"));
#ifdef _WIN32
    std::filesystem::path p(std::u8string(path.begin(), path.end()));
    FILE* f = _wfopen(p.c_str(), L"ab");
#else
    FILE* f = std::fopen(path.c_str(), "ab");
#endif
    std::lock_guard<std::mutex> g(g_logMx);
    if (!f) return false;
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = f;
    return true;
}

void closeLog() {
    std::lock_guard<std::mutex> g(g_logMx);
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = nullptr;
}

}  // namespace zc
