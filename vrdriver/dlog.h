// The driver's log file (vrdriver.log in the user's Zephyrcast folder). Every call of dlog writes
// exactly one whole line, from any thread, and flushes it: SteamVR may end the process at any time.
#pragma once
#include <cstdio>
#include <string>

namespace zc::vrd {

#if defined(__MINGW32__)
#define ZC_DLOG_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define ZC_DLOG_FORMAT __attribute__((format(printf, 1, 2)))
#endif

// "HH:MM:SS.mmm " (local time), the formatted text and a newline. Nothing while no log is open.
void dlog(const char* format, ...) ZC_DLOG_FORMAT;

// Opens `path` for appending unless a log is already open; false when it cannot be opened.
bool dlogOpen(const std::string& path);
bool dlogIsOpen();
// Closes the log (tests only: the driver keeps its log for the life of the process).
void dlogClose();

// Where the log goes: LOCALAPPDATA/Zephyrcast/vrdriver.log (the folder is created), or the
// temporary folder's zephyrcast_vrdriver.log when LOCALAPPDATA is not set.
std::string driverLogPath();

// Opens a file for appending; `path` is UTF-8.
FILE* openAppend(const std::string& path);

// Local time of day for the line prefix.
struct TimeOfDay {
    int hour, minute, second, milli;
};
TimeOfDay localTimeOfDay();

}  // namespace zc::vrd
