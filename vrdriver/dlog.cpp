/*
 * Appends timestamped lines to one shared log file. One mutex guards the handle and every write,
 * and dlog drops its text until dlogOpen succeeds.
 */
#include "vrdriver/dlog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zc::vrd {

namespace {
std::mutex g_logMx;  // one line at a time, and the file handle itself
FILE* g_log = nullptr;
}  // namespace

void dlog(const char* format, ...) {
    std::lock_guard<std::mutex> lk(g_logMx);
    if (!g_log) return;
    TimeOfDay t = localTimeOfDay();
    char head[32];
    int hn = std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d ", t.hour, t.minute, t.second, t.milli);
    std::vector<char> line(512);
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf consumes ap, so a copy is kept for a second pass.
    va_copy(ap2, ap);
    int n = std::vsnprintf(line.data() + hn, line.size() - hn, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the untruncated length. A 13-byte prefix and 600 characters of text give
    // 615 > 512, so the buffer grows to 615 and the text is formatted again.
    if (size_t(hn) + size_t(n) + 2 > line.size()) {
        line.resize(size_t(hn) + size_t(n) + 2);
        std::vsnprintf(line.data() + hn, line.size() - hn, format, ap2);
    }
    va_end(ap2);
    std::copy(head, head + hn, line.data());
    // The newline overwrites the terminator.
    line[size_t(hn) + size_t(n)] = '\n';
    std::fwrite(line.data(), 1, size_t(hn) + size_t(n) + 1, g_log);
    std::fflush(g_log);
}

bool dlogOpen(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_logMx);
    // A second open keeps the current file, even for another path.
    if (g_log) return true;
    g_log = openAppend(path);
    return g_log != nullptr;
}

bool dlogIsOpen() {
    std::lock_guard<std::mutex> lk(g_logMx);
    return g_log != nullptr;
}

void dlogClose() {
    std::lock_guard<std::mutex> lk(g_logMx);
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

}  // namespace zc::vrd
