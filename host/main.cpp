// The host's entry point: the start-up sequence, then the local web server on this thread.
#include <windows.h>
#include <shellapi.h>

#include <httplib.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/net.h"
#include "host/core/config.h"
#include "host/core/integrity.h"
#include "host/core/log.h"
#include "host/core/platform.h"
#include "host/core/safe.h"
#include "host/core/startup.h"
#include "host/core/state.h"

namespace zc {
namespace {

constexpr uint16_t kViewerPort = 7420;
constexpr int kWebPort = 7430;

std::vector<std::string> commandLineArgs() {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 1; i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? len - 1 : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), len, nullptr, nullptr);
        out.push_back(std::move(s));
    }
    LocalFree(argv);
    return out;
}

std::string freshPin() { return fmt::format("{:06d}", secureUniform(1000000)); }

void acceptViewers(const std::shared_ptr<TcpListener>& listener) {
    for (;;) {
        TcpConn conn = listener->accept();
        if (!conn.valid()) return;  // the host runs on, taking no further viewers
        auto shared = std::make_shared<TcpConn>(std::move(conn));
        goSafe("viewer", [shared] { shared->close(); });
    }
}

void registerRoutes(httplib::Server& srv) {
    srv.Get("/api/show", [](const httplib::Request&, httplib::Response& r) { r.body = kShownReply; });
    srv.Get("/api/quit", [](const httplib::Request&, httplib::Response& r) {
        r.body = "{}";
        go([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hostExit(0);
        });
    });
}

int run() {
    if (alreadyRunning()) return 0;
    boostSelf();
    checkIntegrity();
    openLog(dataDir());
    logLine(startLine());
    if (!filesVerified)
        logLine("WARNING: integrity check failed before logging was set up; video/VR/gamepad are disabled");

    try {
        HostState.pin = freshPin();
        loadConfig();
        CommandLine cmd = parseArgs(commandLineArgs());
        if (cmd.pin) HostState.pin = *cmd.pin;
        saveConfigLocked();
        setDpiAware();

        std::string err;
        TcpListener viewers = TcpListener::listen("", kViewerPort, &err);
        if (!viewers.valid()) {
            bool again = handOver([&] {
                viewers = TcpListener::listen("", kViewerPort, &err);
                return viewers.valid();
            });
            if (!again) hostExit(0);
        }
        auto listener = std::make_shared<TcpListener>(std::move(viewers));
        go([listener] { acceptViewers(listener); });

        httplib::Server web;
        registerRoutes(web);
        logf("Zephyrcast host {} ready", kHostVersion);
        if (!web.listen("127.0.0.1", kWebPort)) {
            logf("web server: cannot serve 127.0.0.1:{}", kWebPort);
            hostExit(1);
        }
        hostExit(1);
    } catch (const std::exception& e) {
        logf("*** PANIC in main: {}\n{}", e.what(), stackTrace());
        throw;
    }
}

}  // namespace
}  // namespace zc

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return zc::run(); }
