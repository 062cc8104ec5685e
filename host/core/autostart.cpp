#include "host/core/autostart.h"

namespace zc {

std::atomic<bool> autostartEnabled{false};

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

}  // namespace zc
