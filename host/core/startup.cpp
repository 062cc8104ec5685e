#include "host/core/startup.h"

#include <httplib.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "host/core/state.h"

namespace zc {

CommandLine parseArgs(const std::vector<std::string>& args) {
    CommandLine c;
    for (const auto& a : args) {
        if (a == "--background") c.background = true;
        else if (a.size() == 6) c.pin = a;
    }
    return c;
}

bool handOver(const std::function<bool()>& listenAgain, const HandOverPort& where) {
    {
        httplib::Client cli(where.host, where.port);
        // The running host answers at once; the generous limit only guards against a peer
        // that accepts and never answers.
        cli.set_read_timeout(60, 0);
        auto res = cli.Get("/api/show");
        if (res && res->body == kShownReply) return false;
    }
    {
        httplib::Client cli(where.host, where.port);
        cli.set_read_timeout(5, 0);
        cli.Get("/api/quit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(where.retryDelayMs));
    return listenAgain();
}

void askToShow(const HandOverPort& where) {
    httplib::Client cli(where.host, where.port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(2, 0);
    cli.set_write_timeout(2, 0);
    cli.Get("/api/show");
}

std::string startLine() { return startLine("windows"); }

std::string startLine(const std::string& os) {
    return fmt::format("==== Zephyrcast host {} start ({}/amd64) ====", kHostVersion, os);
}

}  // namespace zc
