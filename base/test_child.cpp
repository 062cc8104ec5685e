// Test-only child program for the process tests.
//   args A B ...          prints each argument as "[A]" on its own line
//   outerr OUT ERR CODE   writes OUT to standard output, ERR to standard error, exits with CODE
//   flood N               writes N bytes to standard error, then "done" to standard output
//   sleep MS [ERR]        sleeps, writes ERR to standard error, then exits 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/test_child_args.h"

int main(int argc, char** argv) {
    std::vector<std::string> args = zc::childArgs(argc, argv);
    if (args.size() < 2) return 2;
    const std::string& mode = args[1];
    if (mode == "args") {
        for (size_t i = 2; i < args.size(); i++) std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (mode == "outerr" && args.size() == 5) {
        std::fputs(args[2].c_str(), stdout);
        std::fflush(stdout);
        std::fputs(args[3].c_str(), stderr);
        return std::atoi(args[4].c_str());
    }
    if (mode == "flood" && args.size() == 3) {
        std::string chunk(1000, 'e');
        for (long n = std::atol(args[2].c_str()); n > 0; n -= long(chunk.size()))
            std::fwrite(chunk.data(), 1, size_t(n < long(chunk.size()) ? n : long(chunk.size())), stderr);
        std::fflush(stderr);
        std::fputs("done", stdout);
        return 0;
    }
    if (mode == "sleep" && (args.size() == 3 || args.size() == 4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[2].c_str())));
        if (args.size() == 4) std::fputs(args[3].c_str(), stderr);
        return 0;
    }
    return 2;
}
