/*
 * POSIX versions of the log's platform helpers: opening a file, the time of day to the
 * millisecond, and a log path under LOCALAPPDATA or the temporary folder.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "vrdriver/dlog.h"

namespace zc::vrd {

FILE* openAppend(const std::string& path) { return std::fopen(path.c_str(), "ab"); }

TimeOfDay localTimeOfDay() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm lt{};
    time_t s = tv.tv_sec;
    localtime_r(&s, &lt);
    // Microseconds are truncated to milliseconds, so 999999 gives 999.
    return {lt.tm_hour, lt.tm_min, lt.tm_sec, int(tv.tv_usec / 1000)};
}

std::string driverLogPath() {
    if (const char* lad = std::getenv("LOCALAPPDATA")) {
        std::string dir = std::string(lad) + "/Zephyrcast";
        ::mkdir(dir.c_str(), 0755);  // fails harmlessly when it exists
        return dir + "/vrdriver.log";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string t = tmp && *tmp ? tmp : "/tmp";
    // The slash is added only when missing.
    if (t.back() != '/') t += '/';
    return t + "zephyrcast_vrdriver.log";
}

}  // namespace zc::vrd
