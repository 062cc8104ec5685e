// zcview: a command-line viewer for checking a Zephyrcast host without a headset.
#include <atomic>
#include <csignal>
#include <iostream>

#include "tools/zcview/options.h"
#include "tools/zcview/session.h"

namespace {
std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) { g_interrupted = true; }
}  // namespace

int main(int argc, char** argv) {
    using namespace zc::view;
    Options o;
    std::string err = parseArgs(std::vector<std::string>(argv + 1, argv + argc), o);
    if (o.help) {
        std::cout << usage();
        return kRan;
    }
    if (!err.empty()) {
        std::cerr << "zcview: " << err << " (zcview --help shows the options)" << std::endl;
        return kUsage;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    return runViewer(o, std::cout, std::cerr, &g_interrupted);
}
