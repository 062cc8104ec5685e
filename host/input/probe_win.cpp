// A small Windows program that the desktop test script drives, so that the X tools can check
// from outside what the injection and clipboard calls did:
//   probe move MONITOR X Y    moveMouse
//   probe set FILE            setClipboard with the file's bytes
//   probe watch DIR           the clipboard task on the aux hub; each message's payload goes to
//                             DIR/msgN and "C N LENGTH" is printed; standard input takes
//                             "set FILE" and "quit"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "host/input/clipboard.h"
#include "host/input/input.h"

using namespace zc;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int watch(const std::string& dir) {
    auto viewer = auxHub().sub();
    std::thread([] { clipboardLoop(); }).detach();
    std::thread([viewer, dir] {
        for (int n = 1;; ++n) {
            std::optional<SharedBytes> m;
            while (!(m = viewer->pollFor(std::chrono::seconds(1)))) {}
            const Bytes& b = **m;
            std::ofstream(dir + "/msg" + std::to_string(n), std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()) + 5, std::streamsize(b.size() - 5));
            std::printf("C %d %u\n", n, unsigned(getU32(b.data() + 1)));
            std::fflush(stdout);
        }
    }).detach();
    // The task takes the clipboard's sequence number as its first act; give it that moment so
    // that what the script copies after "ready" counts as a change.
    Sleep(300);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("set ", 0) == 0) {
            setClipboard(readFile(line.substr(4)));
            std::printf("set\n");
            std::fflush(stdout);
        } else if (line == "quit") {
            break;
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "move" && argc == 5) {
        refreshMonitors();
        moveMouse(std::atoll(argv[2]), std::strtof(argv[3], nullptr), std::strtof(argv[4], nullptr));
        return 0;
    }
    if (cmd == "set" && argc == 3) {
        setClipboard(readFile(argv[2]));
        return 0;
    }
    if (cmd == "watch" && argc == 3) return watch(argv[2]);
    std::fprintf(stderr, "usage: probe move MONITOR X Y | set FILE | watch DIR\n");
    return 2;
}
