// Starting with Windows: one value under the user's Run key, managed through the system's reg
// tool so that the host never writes the registry itself.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace zc {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "Zephyrcast";

// The last answer of autostartOn(): what the window and the tray menu show.
extern std::atomic<bool> autostartEnabled;

// Runs the reg tool with these arguments (argv[0] is the tool) and waits for it to end.
using RegRunner = std::function<RunResult(const std::vector<std::string>&)>;

// The Run value's data: the program's quoted path, then " --background", so that Windows
// starts it hidden in the tray.
std::string runData(const std::string& exe);
std::vector<std::string> regQueryArgs(const std::string& reg);
std::vector<std::string> regAddArgs(const std::string& reg, const std::string& exe);
std::vector<std::string> regDeleteArgs(const std::string& reg);

// True when the tool ends with status 0 and names the value: a Run value of that name with
// any data counts, whoever wrote it.
bool autostartOn(const RegRunner& run, const std::string& reg);
// Adds or deletes the value (the tool's outcome is not looked at), then re-reads it into
// autostartEnabled, so the switch always shows what the registry holds.
void setAutostart(bool on, const RegRunner& run, const std::string& reg, const std::string& exe);

// The same with the system's reg tool and this program.
bool autostartOn();
void setAutostart(bool on);
// The system's reg tool: reg.exe in the system folder on Windows, "reg" elsewhere.
std::string regTool();

}  // namespace zc
