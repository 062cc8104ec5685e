#include "host/core/autostart.h"

#include "base/files.h"

namespace zc {

std::atomic<bool> autostartEnabled{false};

namespace {
// reg answers at once; the limit only keeps a hung tool from freezing the window for good.
constexpr Millis kRegLimit{15000};
}  // namespace

std::string runData(const std::string& exe) { return "\"" + exe + "\" --background"; }

std::vector<std::string> regQueryArgs(const std::string& reg) { return {reg, "query", kRunKey, "/v", kRunValue}; }

std::vector<std::string> regAddArgs(const std::string& reg, const std::string& exe) {
    return {reg, "add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d", runData(exe), "/f"};
}

std::vector<std::string> regDeleteArgs(const std::string& reg) { return {reg, "delete", kRunKey, "/v", kRunValue, "/f"}; }

bool autostartOn(const RegRunner& run, const std::string& reg) {
    RunResult r = run(regQueryArgs(reg));
    bool on = r.started && !r.timedOut && r.exitCode == 0 && r.out.find(kRunValue) != std::string::npos;
    autostartEnabled = on;
    return on;
}

void setAutostart(bool on, const RegRunner& run, const std::string& reg, const std::string& exe) {
    run(on ? regAddArgs(reg, exe) : regDeleteArgs(reg));
    autostartOn(run, reg);
}

namespace {
RunResult runReg(const std::vector<std::string>& argv) { return runProgram(argv, kRegLimit); }
}  // namespace

bool autostartOn() { return autostartOn(runReg, regTool()); }

void setAutostart(bool on) { setAutostart(on, runReg, regTool(), exePath()); }

}  // namespace zc
