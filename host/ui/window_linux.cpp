// The Linux host has no window or tray of its own: the control page on 127.0.0.1:7430 is its
// face, opened in the user's browser through the desktop's opener (xdg-open). Starting the
// program, a second start and "--show" open it; "--background" (login, the session service)
// does not.
#include <memory>
#include <string>
#include <thread>

#include "base/net.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/ui/web.h"
#include "host/ui/window.h"

namespace zc {

namespace {

const std::string kPageUrl = "http://127.0.0.1:" + std::to_string(kWebPort) + "/";

void openPage() {
    ProcessOptions o;
    o.pipeStdout = false;
    o.collectStderr = false;
    std::string err;
    std::shared_ptr<Process> p = Process::start({"xdg-open", kPageUrl}, o, &err);
    if (!p) {
        logf("ui: cannot open {} in a browser: {}", kPageUrl, err);
        return;
    }
    // Some browsers keep the opener until they close: it is waited for on a task of its own
    // only so that it does not stay a zombie.
    std::thread([p] {
        int status = 0;
        if (p->wait(kForever, &status) && status != 0)
            logf("ui: xdg-open {} ended with status {}", kPageUrl, status);
    }).detach();
}

}  // namespace

void startUI(bool background, UiHost) {
    logf("ui: the control page is {}", kPageUrl);
    if (background) return;
    // The page is served last in start-up: a browser that came first would show an error.
    for (int i = 0; i < 100; ++i) {
        std::string err;
        if (TcpConn::connect("127.0.0.1", uint16_t(kWebPort), Millis(500), &err).valid()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    openPage();
}

void postShowWindow() { openPage(); }

}  // namespace zc
