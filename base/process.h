// Child processes started from an argument vector (never through a shell). On Windows they
// start hidden, without a console window (CREATE_NO_WINDOW, 0x08000000).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net.h"

namespace zc {

// Standard input is always the null device; an output that is not asked for goes there too.
struct ProcessOptions {
    bool pipeStdout = true;    // readable through Process::readStdout
    bool collectStderr = true; // gathered by a background reader, see Process::stderrText
};

class Process {
public:
    ~Process();  // kills nothing; closes handles and joins the stderr reader once the child is gone
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // argv[0] is the program path (on POSIX looked up in PATH when it has no slash).
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const ProcessOptions& opt = {}, std::string* err = nullptr);

    int pid() const;
    // Blocking read of standard output; 0 at end of stream.
    size_t readStdout(void* buf, size_t n);
    // Everything the child wrote to standard error so far (complete once it has exited); of a
    // very talkative child only the newest 1 MiB is kept.
    std::string stderrText() const;
    // Waits up to `limit` for the child to end; true and the exit status when it did.
    // Safe to call while another thread calls kill(). A POSIX child ended by signal N
    // reports 128 + N; a child ended by kill() on Windows reports 1.
    bool wait(Millis limit, int* exitCode = nullptr);
    bool running();
    void kill();

    struct Impl;
private:
    explicit Process(std::unique_ptr<Impl> impl);
    // The system's part of start(), given a non-empty argv.
    static std::unique_ptr<Process> startOnSystem(const std::vector<std::string>& argv, const ProcessOptions& opt,
                                                  std::string* err);
    std::unique_ptr<Impl> impl_;
};

struct RunResult {
    bool started = false;
    bool timedOut = false;  // the child was killed at the limit
    int exitCode = -1;
    std::string out, err;   // standard output and standard error
    std::string startError;
};
// Runs a program to completion, killing it at `limit`.
RunResult runProgram(const std::vector<std::string>& argv, Millis limit);

}  // namespace zc
