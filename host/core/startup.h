// The parts of start-up that are plain logic: the command line and the hand-over to a running host.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zc {

struct CommandLine {
    bool background = false;          // "--background": start with the window hidden
    std::optional<std::string> pin;   // the last argument of exactly 6 bytes
};
CommandLine parseArgs(const std::vector<std::string>& args);

// The other instance's answer to a show request when it has shown its window.
inline constexpr const char* kShownReply = "{\"shown\":true}";

struct HandOverPort {
    std::string host = "127.0.0.1";
    int port = 7430;
    int retryDelayMs = 1200;
};
// Port 7420 is taken: ask the running host to show itself; if it does not answer as a host,
// ask it to quit, wait, and try `listenAgain` once. True when listenAgain succeeded (this
// process goes on starting), false when it should end with status 0.
bool handOver(const std::function<bool()>& listenAgain, const HandOverPort& where = {});

// A second start in the same logon session asks the running host to show its window, so that
// starting the program reopens a host that runs hidden in the tray. Short limits: this process
// ends right afterwards whatever the answer, and a peer that never answers must not keep it.
void askToShow(const HandOverPort& where = {});

// The first log line of every run.
std::string startLine();
// The same for the host of another system ("linux").
std::string startLine(const std::string& os);

}  // namespace zc
