// The start-up commands' system side where there is no foreground rule and stdout is stdout.
#include <cstdio>

#include "host/core/startup.h"

namespace zc {

void letRunningHostTakeFront() {}

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace zc
