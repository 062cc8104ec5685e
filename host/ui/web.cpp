#include "host/ui/web.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/core/config.h"
#include "host/core/json_text.h"
#include "host/core/log.h"
#include "host/core/platform.h"
#include "host/ui/ascii_text.h"
#include "host/core/startup.h"

namespace zc {
namespace {

// Sniffing servers label short JSON replies as plain text; the page and curl rely on nothing more.
constexpr const char* kPlain = "text/plain; charset=utf-8";


// Only the names this server is reached by from the PC itself. Any other name means a page
// whose DNS entry was pointed at 127.0.0.1 after it loaded.
bool hostAllowed(const httplib::Request& req, int port) {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    return sameText(host, "127.0.0.1" + p) || sameText(host, "localhost" + p);
}

// Browsers name the sending page in Origin on every cross-origin POST, and in Sec-Fetch-Site on
// every request, including plain GETs from an <img> or a link, which carry no Origin. Tools and a
// second host instance send neither and stay allowed.
bool sentFromThisPage(const httplib::Request& req, int port) {
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        const std::string p = ":" + std::to_string(port);
        if (!sameText(origin, "http://127.0.0.1" + p) && !sameText(origin, "http://localhost" + p))
            return false;
    }
    if (req.has_header("Sec-Fetch-Site")) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") return false;
    }
    return true;
}

// Whole numbers as integers so that 0 reads "0", fractions in their shortest exact form.
void appendNumber(std::string& out, double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        out += std::to_string(int64_t(v));
    else
        out += nlohmann::json(v).dump();
}

// Keys in alphabetical order; every string goes through the host's JSON string writer, which
// never lets <, > or & appear raw (the PIN may come from the command line, the capture status
// from the system).
std::string stateReply(const WebDeps& d) {
    HostStateRecord& st = *d.state;
    std::lock_guard<std::mutex> g(st.lock);
    const Settings& s = st.settings;
    std::string o = "{";
    if (d.autostartOn) {
        o += "\"autostart\":{\"label\":";
        appendJsonString(o, d.autostartLabel);
        o += d.autostartOn() ? ",\"on\":true}," : ",\"on\":false},";
    }
    o += "\"capture\":";
    appendJsonString(o, d.captureStatus());
    o += ",\"captureMethod\":";
    appendJsonString(o, d.captureMethod());
    o += ",\"capturerate\":";
    appendNumber(o, d.captureRate());
    o += ",\"clients\":" + std::to_string(st.clients.load());
    o += st.control.load() ? ",\"control\":true" : ",\"control\":false";
    o += ",\"fps\":";
    appendNumber(o, st.fps);
    o += ",\"grabs\":" + std::to_string(d.grabs());
    o += ",\"ips\":[";
    const auto ips = d.lanIPs();
    for (size_t i = 0; i < ips.size(); ++i) {
        if (i) o += ',';
        appendJsonString(o, ips[i]);
    }
    o += "],\"mbit\":";
    appendNumber(o, double(st.sentBytes.load()) * 8 / 1e6);
    o += ",\"monitors\":" + std::to_string(d.monitorCount());
    o += ",\"pin\":";
    appendJsonString(o, st.pin);
    o += ",\"port\":7420";
    o += ",\"refinedbands\":" + std::to_string(st.refinedBands.load());
    o += ",\"refinedbytes\":" + std::to_string(st.refinedBytes.load());
    o += ",\"refinedpictures\":" + std::to_string(st.refinedPictures.load());
    o += ",\"settings\":{\"monitor\":" + std::to_string(s.Monitor) + ",\"quality\":" + std::to_string(s.Quality) +
         ",\"maxw\":" + std::to_string(s.MaxW) + ",\"fps\":" + std::to_string(s.FPS) +
         (s.HEVC ? ",\"hevc\":true" : ",\"hevc\":false") + ",\"refinequality\":" + std::to_string(s.RefineQuality) +
         "}";
    o += ",\"version\":";
    appendJsonString(o, kHostVersion);
    o += "}\n";
    return o;
}

// A JSON number cut toward zero, if it is one and lies in lo..hi.
bool wholeIn(const nlohmann::json& v, double lo, double hi, int64_t& out) {
    if (!v.is_number()) return false;
    const double t = std::trunc(v.get<double>());
    if (!(t >= lo && t <= hi)) return false;
    out = int64_t(t);
    return true;
}

// False when the body is not a JSON object: nothing changed, nothing saved.
bool applySettings(const WebDeps& d, const std::string& body) {
    const auto req = nlohmann::json::parse(body, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return false;
    const int monitors = d.monitorCount();
    std::string pin;
    if (auto it = req.find("newpin"); it != req.end() && it->is_boolean() && it->get<bool>() && d.newPin)
        pin = d.newPin();
    // The entry is a file of its own, written outside the HostState lock.
    if (auto it = req.find("autostart"); it != req.end() && it->is_boolean() && d.setAutostart)
        d.setAutostart(it->get<bool>());

    HostStateRecord& st = *d.state;
    std::lock_guard<std::mutex> g(st.lock);
    Settings& s = st.settings;
    int64_t v;
    auto key = [&](const char* k) -> const nlohmann::json* {
        auto it = req.find(k);
        return it == req.end() ? nullptr : &*it;
    };
    if (auto* j = key("quality"); j && wholeIn(*j, kQualityMin, kQualityMax, v)) s.Quality = v;
    if (auto* j = key("refinequality"); j && wholeIn(*j, kRefineQualityMin, kRefineQualityMax, v)) s.RefineQuality = v;
    if (auto* j = key("maxw"); j && wholeIn(*j, 640, 3840, v)) s.MaxW = v;
    if (auto* j = key("fps"); j && wholeIn(*j, 10, 90, v)) s.FPS = v;
    if (auto* j = key("monitor"); j && wholeIn(*j, 0, double(monitors) - 1, v)) s.Monitor = v;
    if (auto* j = key("control"); j && j->is_boolean()) st.control = j->get<bool>();
    if (!pin.empty()) st.pin = pin;
    if (d.save)
        d.save();
    else
        saveConfigLocked();
    return true;
}

SharedBytes previewPicture(const WebDeps& d) {
    std::lock_guard<std::mutex> g(d.state->lock);
    return d.state->lastPicture;
}

void handle(const WebDeps& d, const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (!hostAllowed(req, d.port) ||
        ((path == "/api/settings" || path == "/api/quit") && !sentFromThisPage(req, d.port))) {
        res.status = 403;
        res.set_content("forbidden\n", kPlain);
        return;
    }
    res.status = 200;
    if (path == "/api/state") {
        res.set_content(stateReply(d), kPlain);
    } else if (path == "/api/settings") {
        if (applySettings(d, req.body)) d.settingsApplied();
        res.set_content("{}", kPlain);
    } else if (path == "/api/show") {
        d.showWindow();
        res.set_content("{\"shown\":true}", kPlain);
    } else if (path == "/api/quit") {
        res.set_content("{}", kPlain);
        d.quit();
    } else if (path == "/preview.jpg") {
        const SharedBytes pic = previewPicture(d);
        res.set_header("Cache-Control", "no-store");
        if (pic && !pic->empty())
            res.set_content(reinterpret_cast<const char*>(pic->data()), pic->size(), "image/jpeg");
        else
            res.set_header("Content-Type", "image/jpeg");
    } else {
        res.set_content(webPage(), "text/html; charset=utf-8");
    }
}

// Every account on the PC can reach 127.0.0.1, and the page hands out the PIN, the screen and
// the host's controls: only programs of the host's own account get an answer. The short fixed
// reply lets a second start or "--quit" of another account say whose host this is.
bool ownerServed(const WebDeps& d, const httplib::Request& req, httplib::Response& res) {
    const PeerOwner o = d.peerOwner({req.remote_addr, req.remote_port}, {req.local_addr, req.local_port});
    if (peerServed(o)) return true;
    res.status = 403;
    res.set_content(kOtherAccountReply, kPlain);
    if (const uint64_t n = d.refusals->refused(std::chrono::steady_clock::now()))
        logf("web page: refused {} request{} from a program of another account (last from {}:{}); the page "
             "answers its own user only",
             n, n == 1 ? "" : "s", req.remote_addr, req.remote_port);
    return false;
}

}  // namespace

void WebDeps::quitSoon() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hostExit(0);
    }).detach();
}

void registerWebRoutes(httplib::Server& srv, const WebDeps& deps) {
    auto h = [deps](const httplib::Request& req, httplib::Response& res) { handle(deps, req, res); };
    srv.set_pre_routing_handler([deps, h](const httplib::Request& req, httplib::Response& res) {
        // Before any body is read: another account's program gets nothing but the refusal.
        if (!ownerServed(deps, req, res)) return httplib::Server::HandlerResponse::Handled;
        // A request without Content-Length or Transfer-Encoding has no body, but the server
        // library would wait for a POST's body until the peer closes and then answer 400.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            return httplib::Server::HandlerResponse::Unhandled;
        h(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The method is not looked at: every method the server parses reaches the same handler.
    const char* any = ".*";
    srv.Get(any, h);
    srv.Post(any, h);
    srv.Put(any, h);
    srv.Patch(any, h);
    srv.Delete(any, h);
    srv.Options(any, h);
}

bool serveWeb(const WebDeps& deps, const WebServeHooks& hooks) {
    // The server library gives up listening on any accept failure, and on Windows it cannot
    // even tell a client that reset early from a real fault; either way the port is still ours,
    // so a fresh server listens again. Only a failure to listen ends the host.
    std::atomic<bool> served{true};  // a request was answered since the last failure
    for (;;) {
        httplib::Server srv;
        registerWebRoutes(srv, deps);
        srv.set_logger([&served](const httplib::Request&, const httplib::Response&) { served = true; });
        if (hooks.prepare) hooks.prepare(srv);
        if (!srv.bind_to_port("127.0.0.1", deps.port)) return false;
        if (hooks.listening) hooks.listening(srv);
        if (srv.listen_after_bind()) return true;
        if (served.exchange(false)) logf("web server: accept failed, listening on 127.0.0.1:{} again", deps.port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace zc
