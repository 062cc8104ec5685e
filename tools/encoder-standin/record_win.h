// What the stand-in runtimes tell a test: one line per call the driver made, appended to the
// file that ZC_ENC_RECORD names (a Windows path, or a Unix path, which is reached through
// Wine's Z: drive). Without the variable nothing is written.
//
// ZC_ENC_FAIL lists calls (by the runtime's own names, comma-separated) that answer with a
// failure instead of working, for tests of the driver's error paths. It is read at every call,
// so a test may change it between calls.
#pragma once
#include <string>

namespace zc::encstandin {

void record(const std::string& line);
bool failureInjected(const char* call);

}  // namespace zc::encstandin
