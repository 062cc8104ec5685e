// The diagnostics line: every 5 s, when messages came in or the host's state changed, one
// "diag:" line in the host log with the message counts of the last period and a status text.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zc {

// What the line reports; start-up fills these in from the subsystems (core knows none of them).
struct DiagSources {
    std::function<uint64_t(int type)> msgCount;  // messages of this type received from viewers so far
    std::function<int64_t()> clients;
    std::function<bool()> videoActive;
    std::function<bool()> vrEnabled;
    std::function<bool()> driverConnected;
    std::function<std::string()> usb;            // the USB state word, "/", the serial
    std::function<bool()> verified;
    std::function<uint64_t()> framesPublished;
    // Grabs per second the capture loop keeps now; the line leaves it out when empty.
    std::function<double()> captureRate;
    // Headset microphone sound dropped so far, in ms; left out when empty.
    std::function<uint64_t()> micDroppedMs;
    // What re-sending still parts of the screen at the refinement quality has cost so far;
    // left out when empty.
    struct Refined {
        int64_t bands = 0, pictures = 0, bytes = 0;
    };
    std::function<Refined()> refined;
};

// One period of the diagnostics task: keeps the counts seen at the previous tick and the last
// status text that was logged.
class DiagTicker {
public:
    // The line to log for this tick, if any.
    std::optional<std::string> tick(const DiagSources& src);

private:
    std::array<uint64_t, 256> snapshot_{};
    std::string lastStatus_;
};

// Starts the "diag" task on its first call (later calls do nothing); it ticks every `period`
// for the life of the process.
void startDiag(DiagSources src, std::chrono::milliseconds period = std::chrono::milliseconds(5000));

}  // namespace zc
