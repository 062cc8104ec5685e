#include "host/core/startup.h"

#include <httplib.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/net.h"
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
    letRunningHostTakeFront();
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
    letRunningHostTakeFront();
    httplib::Client cli(where.host, where.port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(2, 0);
    cli.set_write_timeout(2, 0);
    cli.Get("/api/show");
}

namespace {

// True when the page answered the quit request as a host's page does. The page refuses a Host
// header without its port (403), which is how an installer's stop used to fail.
bool askToQuit(const QuitPorts& where) {
    httplib::Client cli(where.host, where.webPort);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(3, 0);
    cli.set_write_timeout(3, 0);
    const httplib::Headers headers = {{"Host", where.host + ":" + std::to_string(where.webPort)}};
    auto res = cli.Get("/api/quit", headers);
    return res && res->status == 200;
}

bool portTaken(const QuitPorts& where) {
    return TcpConn::connect(where.host, uint16_t(where.viewerPort), std::chrono::milliseconds(1000)).valid();
}

}  // namespace

QuitOutcome quitRunningHost(const QuitPorts& where) {
    const auto deadline = std::chrono::steady_clock::now() + where.limit;
    bool asked = false, seen = false;
    for (;;) {
        if (!asked) asked = askToQuit(where);
        if (!portTaken(where)) return asked || seen ? QuitOutcome::ended : QuitOutcome::noneRunning;
        seen = true;
        if (std::chrono::steady_clock::now() >= deadline) return QuitOutcome::stillRunning;
        std::this_thread::sleep_for(where.tick);
    }
}

std::string quitText(QuitOutcome o) {
    switch (o) {
        case QuitOutcome::noneRunning: return "no Zephyrcast host was running";
        case QuitOutcome::ended: return "the running Zephyrcast host has quit";
        case QuitOutcome::stillRunning: break;
    }
    return "a Zephyrcast host is still running: it did not quit when asked";
}

int quitStatus(QuitOutcome o) { return o == QuitOutcome::stillRunning ? 1 : 0; }

int quitCommand() {
    const QuitOutcome o = quitRunningHost();
    printLine(quitText(o));
    return quitStatus(o);
}

std::string startLine() { return startLine("windows"); }

std::string startLine(const std::string& os) {
    return fmt::format("==== Zephyrcast host {} start ({}/amd64) ====", kHostVersion, os);
}

}  // namespace zc
