// The host log: host.log in the data folder, one line per message, each line prefixed with
// the local date and the time with microseconds. Until the file is open, lines go to stderr.
#pragma once
#include <string>
#include <string_view>
#include <fmt/format.h>

namespace zc {

void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
    logLine(fmt::format(f, std::forward<A>(a)...));
}

// Rotates dir/host.log to dir/host.old.log when it is larger than 2,097,152 bytes, then opens
// it for appending. False when it cannot be opened (logging stays on stderr).
bool openLog(const std::string& dir);
// Back to stderr, closing the file (tests).
void closeLog();
// "2026/12/16 08:33:33.123456 " for the current local time.
std::string logStamp();

}  // namespace zc
