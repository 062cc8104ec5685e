// Kept apart from the rest of autostart.cpp: the Linux host replaces these two with its own,
// which write an autostart entry instead of running a reg tool.
#include "base/files.h"
#include "host/core/autostart.h"

namespace zc {

namespace {
// reg answers at once; the limit only keeps a hung tool from freezing the window for good.
constexpr Millis kRegLimit{15000};

RunResult runReg(const std::vector<std::string>& argv) { return runProgram(argv, kRegLimit); }
}  // namespace

bool autostartOn() { return autostartOn(runReg, regTool()); }

void setAutostart(bool on) { setAutostart(on, runReg, regTool(), exePath()); }

}  // namespace zc
