/*
 * Tests the host's web control page end to end over a real loopback connection. Each fixture binds
 * an httplib server on a free port and registers the page's routes over a private HostStateRecord,
 * with injected callbacks. The callbacks read the fixture's own fields into the state reply and
 * count show, quit and settings-applied calls, so a test changes those fields and then reads
 * /api/state or the counters. The tests cover routing and reply types, settings checks and saving,
 * the peer-account check and the Host, Origin and Sec-Fetch-Site checks, raw request framing, the
 * real quit's exit status, and listening again after an accept failure.
 */
#include "host/ui/web.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/net.h"
#include "base/net_sys.h"
#include "base/test_thread.h"
#include "host/core/config.h"
#include "host/core/log.h"
#include "host/core/startup.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The exact body of every /api/show reply, in both the routed tests and the raw-socket tests.
const std::string kShown = "{\"shown\":true}";

// A web server on a free loopback port over its own HostState, saving to a private file.
struct WebFixture : ::testing::Test {
    // The state the routes read and change. It is reset in SetUp and again before each table case,
    // so one case's changes never reach the next.
    HostStateRecord st;
    httplib::Server srv;
    std::thread th;
    int port = 0;
    fs::path dir;
    fs::path cfg;
    // Counted by the showWindow and quit callbacks, which run on server threads, so these counters
    // are atomic.
    std::atomic<int> shows{0}, quits{0};
    // These fields are returned live by the callbacks set up in SetUp. A test can change them
    // between requests, and the next /api/state shows the new values.
    int monitors = 2;
    std::vector<std::string> ips = {"10.0.0.5", "192.168.1.20"};
    std::string capture = "starting";
    std::string method;
    double captureRate = 5;
    uint64_t grabs = 0;
    // Raised once per applied settings request. SettingsTable expects 1 for every saved case and 0
    // for every rejected body.
    std::atomic<int> settingsApplied{0};
    // What the peer check answers, and the ends it was last asked about.
    std::atomic<PeerOwner> owner{PeerOwner::self};
    // Guards seenPeer and seenLocal, which the server's handler thread writes and the test thread
    // reads.
    std::mutex seenMx;
    SocketEnd seenPeer, seenLocal;

    void SetUp() override {
        // A random suffix keeps separate runs from sharing a folder. Only config.json is written
        // here, and TearDown removes the whole folder.
        dir = fs::temp_directory_path() / ("zc-web-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        cfg = dir / "config.json";
        // reset() restores default settings. The PIN is fixed afterwards so that expected replies
        // and saved files can name it.
        st.reset();
        st.pin = "111111";
        // The server is bound before the routes are registered, so the port is known for d.port
        // and for the client helpers.
        port = srv.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        WebDeps d;
        d.state = &st;
        d.port = port;
        d.monitorCount = [this] { return monitors; };
        d.captureStatus = [this] { return capture; };
        d.captureMethod = [this] { return method; };
        d.captureRate = [this] { return captureRate; };
        d.grabs = [this] { return grabs; };
        d.settingsApplied = [this] { ++settingsApplied; };
        d.lanIPs = [this] { return ips; };
        // A fixed new PIN lets cases check that newpin:true replaced 111111 with 222222.
        d.newPin = [] { return std::string("222222"); };
        // Saves to the fixture's own file, so fs::exists(cfg) tells whether a request led to a
        // save.
        d.save = [this] { saveConfigLockedTo(st, cfg.string()); };
        d.showWindow = [this] { ++shows; };
        d.quit = [this] { ++quits; };
        // Records both socket ends the server saw and answers with whatever owner the test has
        // set. This lets one test walk through every PeerOwner answer.
        d.peerOwner = [this](const SocketEnd& peer, const SocketEnd& local) {
            std::lock_guard<std::mutex> g(seenMx);
            seenPeer = peer;
            seenLocal = local;
            return owner.load();
        };
        registerWebRoutes(srv, d);
        // listen_after_bind blocks, so it runs on its own thread. The loop that follows waits
        // until the server is running; otherwise the first request could race the start.
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // stop() makes listen_after_bind return, so the join that follows cannot wait forever. The
        // temp folder is removed last.
        srv.stop();
        if (th.joinable()) th.join();
        fs::remove_all(dir);
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        // With keep-alive off, every request opens and closes its own connection.
        c.set_keep_alive(false);
        return c;
    }
    // The Host value a browser would send for this page; origin() is the matching Origin, with its
    // scheme.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Reads the state over HTTP, as the page does, rather than from st. An empty json on failure
    // lets the test go on past the EXPECT.
    json stateNow() {
        auto r = client().Get("/api/state");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body) : json();
    }
    // Reads in binary mode so the saved bytes come back unchanged.
    std::string savedText() {
        std::ifstream f(cfg, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// The reply for each method on each path is chosen by the path. Paths outside the API get the
// page, any method on /api/show gets the shown body, and quit and settings get {}.
TEST_F(WebFixture, EveryPathAndMethodReachesItsReply) {
    struct Case { const char* method; const char* path; std::string body; const char* type; };
    const std::string page = webPage();
    // /api and /api/state/ are not routes here, so they fall back to the page. A query string does
    // not change which route answers.
    const Case cases[] = {
        {"GET", "/", page, "text/html; charset=utf-8"},
        {"GET", "/index.html?x=1", page, "text/html; charset=utf-8"},
        {"POST", "/api", page, "text/html; charset=utf-8"},
        {"GET", "/api/state/", page, "text/html; charset=utf-8"},
        {"GET", "/api/show", kShown, "text/plain; charset=utf-8"},
        {"POST", "/api/show?from=second", kShown, "text/plain; charset=utf-8"},
        {"PUT", "/api/show", kShown, "text/plain; charset=utf-8"},
        {"DELETE", "/api/show", kShown, "text/plain; charset=utf-8"},
        {"OPTIONS", "/api/show", kShown, "text/plain; charset=utf-8"},
        {"GET", "/api/quit", "{}", "text/plain; charset=utf-8"},
        {"GET", "/api/settings", "{}", "text/plain; charset=utf-8"},
    };
    // Counts the /api/show cases, five here, which must equal the number of window-show callbacks
    // seen.
    int showCalls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto cli = client();
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        auto r = cli.send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
        // rfind at position 0 is a starts-with test, so /api/show with a query counts too.
        if (std::string(c.path).rfind("/api/show", 0) == 0) ++showCalls;
    }
    EXPECT_EQ(shows, showCalls);
    // Only the single GET /api/quit ran, and it called the injected quit once.
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(fs::exists(cfg)) << "a settings request without a JSON body must not save";
    EXPECT_NE(page.find("<title>Zephyrcast</title>"), std::string::npos);
}

// The preview always answers 200 as image/jpeg with no-store, and the ?t= query does not matter.
// Before any picture exists the body is empty; once one is set, the body is exactly its bytes.
TEST_F(WebFixture, PreviewIsTheNewestPictureAndNeverCached) {
    for (bool have : {false, true}) {
        SCOPED_TRACE(have ? "with a picture" : "before the first picture");
        Bytes jpeg = {0xFF, 0xD8, 0x00, 0x3C, 0x26, 0xFF, 0xD9};
        if (have) {
            // lastPicture is shared with the server thread, so it is replaced under st.lock.
            std::lock_guard<std::mutex> g(st.lock);
            st.lastPicture = std::make_shared<const Bytes>(jpeg);
        }
        auto r = client().Get("/preview.jpg?t=12345");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(r->body, have ? std::string(jpeg.begin(), jpeg.end()) : std::string());
    }
}

TEST_F(WebFixture, StateIsSortedEscapedJsonWithFinalNewline) {
    struct Case {
        std::function<void()> setup;
        std::string want;
    };
    const Case cases[] = {
        {[] {}, R"({"capture":"starting","captureMethod":"","capturerate":5,"clients":0,"control":true,"fps":0,"grabs":0,"ips":[],)"
                R"("mbit":0,"monitors":2,)"
                R"("pin":"111111","port":7420,"refinedbands":0,"refinedbytes":0,"refinedpictures":0,)"
                R"("settings":{"monitor":0,"quality":70,"maxw":1600,"fps":60,"hevc":false,"refinequality":92},)"
                R"("version":"1.9.7"})" "\n"},
        {[this] {
             std::lock_guard<std::mutex> g(st.lock);
             st.pin = "<a&b>1";
             // The fields in order are monitor, quality, maxw, fps, hevc and refinequality, as the
             // expected settings object shows.
             st.settings = Settings{1, 80, 1920, 30, true, 95};
             st.refinedBands = 17;
             st.refinedPictures = 2;
             st.refinedBytes = 3456789;
             st.clients = 2;
             // mbit follows from this: 1234567 bytes × 8 / 1,000,000 = 9.876536.
             st.sentBytes = 1234567;
             st.fps = 29.5;
             st.control = false;
             // <, > and & in the capture text check that values coming from callbacks are escaped
             // too, not only state fields.
             capture = "cannot capture the screen: method 3: <black> & blank";
             captureRate = 1.43;
             // A value beyond 32 bits shows that grabs is written as a full 64-bit integer.
             grabs = 123456789012;
             monitors = 3;
             ips = {"10.0.0.5", "192.168.1.20"};
         },
         R"({"capture":"cannot capture the screen: method 3: \u003cblack\u003e \u0026 blank","captureMethod":"",)"
         R"("capturerate":1.43,)"
         R"("clients":2,"control":false,"fps":29.5,"grabs":123456789012,"ips":["10.0.0.5","192.168.1.20"],)"
         R"("mbit":9.876536,"monitors":3,)"
         R"("pin":"\u003ca\u0026b\u003e1","port":7420,"refinedbands":17,"refinedbytes":3456789,"refinedpictures":2,)"
         R"("settings":{"monitor":1,"quality":80,"maxw":1920,"fps":30,"hevc":true,"refinequality":95},"version":"1.9.7"})" "\n"},
        {[this] {
             // Only the capture text and the method change; everything else stays as the previous
             // case left it.
             capture = "capturing with X11 damage";
             method = "X11 damage";
         },
         R"({"capture":"capturing with X11 damage","captureMethod":"X11 damage","capturerate":1.43,)"
         R"("clients":2,"control":false,"fps":29.5,"grabs":123456789012,"ips":["10.0.0.5","192.168.1.20"],)"
         R"("mbit":9.876536,"monitors":3,)"
         R"("pin":"\u003ca\u0026b\u003e1","port":7420,"refinedbands":17,"refinedbytes":3456789,"refinedpictures":2,)"
         R"("settings":{"monitor":1,"quality":80,"maxw":1920,"fps":30,"hevc":true,"refinequality":95},"version":"1.9.7"})" "\n"},
    };
    // Cleared before the loop so the first case shows an empty ips list; the second case fills it
    // again.
    ips.clear();
    for (const auto& c : cases) {
        c.setup();
        auto r = client().Get("/api/state");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->body, c.want);
        // Parsing the reply back must give the raw PIN, so the escapes change only the encoding.
        EXPECT_EQ(json::parse(r->body)["pin"], st.pin) << "escapes must decode to the same text";
    }
}

// Each POST body to /api/settings starts from the default state and must end with the listed
// settings, control flag and PIN, and with a save or none. The reply is always 200 with {}.
TEST_F(WebFixture, SettingsTable) {
    struct Want {
        Settings s;
        bool control;
        std::string pin;
        bool saved;
    };
    const Settings def{};  // monitor 0, quality 70, maxw 1600, fps 60, no hevc
    // Builds the expected Settings from the defaults with one field changed.
    auto with = [&](auto f) { Settings s = def; f(s); return s; };
    struct Case { std::string body; Want want; };
    // A number is cut to an integer first and then range-checked. So quality 95.9 becomes 95 and
    // is kept, while 19.99 becomes 19 and is dropped. Out-of-range values, strings and null leave
    // that field alone, but the request still saves. Monitor must be below the fixture's count of
    // 2, so 1.7 becomes 1 and 2 is dropped. control needs a JSON boolean and newpin a literal
    // true.
    const Case cases[] = {
        {R"({"quality":95.9})", {with([](Settings& s) { s.Quality = 95; }), true, "111111", true}},
        {R"({"quality":"80"})", {def, true, "111111", true}},
        {R"({"quality":null})", {def, true, "111111", true}},
        {R"({"quality":20})", {with([](Settings& s) { s.Quality = 20; }), true, "111111", true}},
        {R"({"quality":19.99})", {def, true, "111111", true}},
        {R"({"quality":96})", {def, true, "111111", true}},
        {R"({"maxw":3840.7})", {with([](Settings& s) { s.MaxW = 3840; }), true, "111111", true}},
        {R"({"maxw":639.9})", {def, true, "111111", true}},
        {R"({"maxw":4000})", {def, true, "111111", true}},
        {R"({"fps":100})", {def, true, "111111", true}},
        {R"({"fps":9})", {def, true, "111111", true}},
        {R"({"fps":90.99})", {with([](Settings& s) { s.FPS = 90; }), true, "111111", true}},
        {R"({"monitor":200})", {def, true, "111111", true}},
        {R"({"monitor":2})", {def, true, "111111", true}},
        {R"({"monitor":1.7})", {with([](Settings& s) { s.Monitor = 1; }), true, "111111", true}},
        {R"({"monitor":-1})", {def, true, "111111", true}},
        {R"({"control":false})", {def, false, "111111", true}},
        {R"({"control":0})", {def, true, "111111", true}},
        {R"({"newpin":true})", {def, true, "222222", true}},
        {R"({"newpin":false})", {def, true, "111111", true}},
        {R"({"newpin":"yes"})", {def, true, "111111", true}},
        {R"({"hevc":true})", {def, true, "111111", true}},
        {R"({"refinequality":100})", {with([](Settings& s) { s.RefineQuality = 100; }), true, "111111", true}},
        {R"({"refinequality":20.5})", {with([](Settings& s) { s.RefineQuality = 20; }), true, "111111", true}},
        {R"({"refinequality":19})", {def, true, "111111", true}},
        {R"({"refinequality":101})", {def, true, "111111", true}},
        {R"({"refinequality":"95"})", {def, true, "111111", true}},
        {R"({})", {def, true, "111111", true}},
        {R"({"quality":50,"maxw":1280,"fps":30,"monitor":1,"control":false,"newpin":true,"hevc":true})",
         {Settings{1, 50, 1280, 30, false}, false, "222222", true}},
        {"quality=90", {def, true, "111111", false}},
        {R"([{"quality":90}])", {def, true, "111111", false}},
        {R"({"quality":90)", {def, true, "111111", false}},
        {"", {def, true, "111111", false}},
    };
    // Each case starts over with fresh state, PIN 111111, no config file and a zeroed counter, so
    // one case's save cannot satisfy the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        st.reset();
        st.pin = "111111";
        fs::remove(cfg);
        settingsApplied = 0;

        auto r = client().Post("/api/settings", c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "{}");
        EXPECT_EQ(settingsApplied, c.want.saved ? 1 : 0) << "the capture loop is told of every applied request";

        // The outcome is checked through /api/state and also through the saved file, so both views
        // must agree.
        const json s = stateNow();
        const Settings& w = c.want.s;
        EXPECT_EQ(s["settings"], (json{{"monitor", w.Monitor}, {"quality", w.Quality}, {"maxw", w.MaxW},
                                       {"fps", w.FPS}, {"hevc", w.HEVC}, {"refinequality", w.RefineQuality}}));
        EXPECT_EQ(s["control"], c.want.control);
        EXPECT_EQ(s["pin"], c.want.pin);

        // Bodies that are not a JSON object write no file: form text, an array, cut-off JSON or an
        // empty body. {} still saves.
        ASSERT_EQ(fs::exists(cfg), c.want.saved);
        if (!c.want.saved) continue;
        const json saved = json::parse(savedText());
        // The saved file carries format version 2.
        EXPECT_EQ(saved["v"], 2);
        EXPECT_EQ(saved["pin"], c.want.pin);
        EXPECT_EQ(saved["control"], c.want.control);
        EXPECT_EQ(saved["settings"]["quality"], w.Quality);
        EXPECT_EQ(saved["settings"]["maxw"], w.MaxW);
        EXPECT_EQ(saved["settings"]["fps"], w.FPS);
        EXPECT_EQ(saved["settings"]["monitor"], w.Monitor);
        EXPECT_EQ(saved["settings"]["refinequality"], w.RefineQuality);
    }
}

// Browsers send the name they used in Host, and the sending page in Origin and Sec-Fetch-Site.
// Every path and method of the page, for each answer of the peer check: another account's
// program (or one that cannot be traced) learns nothing, changes nothing and ends nothing.
TEST_F(WebFixture, OnlyTheOwnAccountAndRootAreAnswered) {
    // Refusals are written to the log, so a private log folder is opened in order to count those
    // lines afterwards.
    test::TempDir logs;
    ASSERT_TRUE(openLog(logs.path()));
    {
        std::lock_guard<std::mutex> g(st.lock);
        // A picture is set so that a served /preview.jpg has content.
        st.lastPicture = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0x11, 0xFF, 0xD9});
    }
    struct Case {
        PeerOwner owner;
        bool served;
    } cases[] = {
        {PeerOwner::self, true}, {PeerOwner::admin, true}, {PeerOwner::other, false}, {PeerOwner::unknown, false}};
    int wantQuits = 0, wantShows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.owner));
        // The peerOwner callback reads this atomic on each request.
        owner = c.owner;
        {
            std::lock_guard<std::mutex> g(st.lock);
            // control and quality are reset before each owner. The settings POST's effect, control
            // true and quality 33, can then show only when the request was served.
            st.control = false;
            st.settings.Quality = 50;
        }
        struct Req { const char* method; const char* path; std::string body; };
        const Req reqs[] = {
            {"GET", "/api/state", ""},        {"GET", "/preview.jpg", ""},
            {"GET", "/", ""},                 {"POST", "/api/settings", "{\"control\":true,\"quality\":33}"},
            {"POST", "/api/settings", ""},    {"GET", "/api/show", ""},
            {"GET", "/api/quit", ""},         {"PUT", "/anything", ""},
        };
        for (const auto& r : reqs) {
            SCOPED_TRACE(std::string(r.method) + " " + r.path);
            auto cli = client();
            httplib::Request req;
            req.method = r.method;
            req.path = r.path;
            // The Host is correct, so only the peer check decides the outcome.
            req.set_header("Host", host());
            if (!r.body.empty()) {
                req.body = r.body;
                req.set_header("Content-Type", "application/json");
            }
            auto res = cli.send(req);
            ASSERT_TRUE(res);
            if (c.served) {
                EXPECT_EQ(res->status, 200);
            } else {
                EXPECT_EQ(res->status, 403);
                EXPECT_EQ(res->body, kOtherAccountReply);
            }
            // Every request, served or refused, goes through the peer check. The peer is the
            // client's loopback end, the local end is the server's port, and the two ports differ.
            std::lock_guard<std::mutex> g(seenMx);
            EXPECT_EQ(seenPeer.addr, "127.0.0.1");
            EXPECT_GT(seenPeer.port, 0);
            EXPECT_NE(seenPeer.port, port);
            EXPECT_EQ(seenLocal.addr, "127.0.0.1");
            EXPECT_EQ(seenLocal.port, port);
        }
        // A served owner reaches quit and show once each, through GET /api/quit and GET /api/show.
        if (c.served) ++wantQuits, ++wantShows;
        EXPECT_EQ(quits, wantQuits);
        EXPECT_EQ(shows, wantShows);
        std::lock_guard<std::mutex> g(st.lock);
        EXPECT_EQ(st.control.load(), c.served);
        EXPECT_EQ(st.settings.Quality, c.served ? 33 : 50);
    }
    closeLog();
    // Eight refusals each for two owners within the minute: one line, for the first.
    const std::string text = test::slurp(logs.file("host.log"));
    size_t lines = 0;
    // Counts every occurrence of the phrase; moving one past each hit keeps the same one from
    // being found twice.
    for (size_t at = 0; (at = text.find("web page: refused", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    // The single line reports one request, the first refusal; the later refusals within the same
    // minute add no line.
    EXPECT_NE(text.find("web page: refused 1 request from a program of another account"), std::string::npos) << text;
    EXPECT_EQ(text.find("111111"), std::string::npos) << "the PIN reached the log";
}

TEST_F(WebFixture, OtherHostsAndOtherSitesAreRefused) {
    struct Case {
        const char* method;
        const char* path;
        std::string host, origin, site;
        int status;
    };
    // Cases build ports by adding text in front of p, so "1" + p is a different, longer port.
    const std::string p = std::to_string(port);
    const std::string here = host(), mine = origin();
    // For changes, settings or quit by any method, Origin must be absent or exactly this http
    // origin, and Sec-Fetch-Site must be same-origin, none or absent. Reading /api/show passes
    // with any Origin.
    const Case cases[] = {
        {"GET", "/api/state", "attacker.example:" + p, "", "", 403},
        {"GET", "/api/state", "attacker.example", "", "", 403},
        {"GET", "/api/state", "127.0.0.1", "", "", 403},
        {"GET", "/api/state", "127.0.0.1:1" + p, "", "", 403},
        {"GET", "/api/state", "localhost.attacker.example:" + p, "", "", 403},
        {"GET", "/preview.jpg", "attacker.example:" + p, "", "", 403},
        {"GET", "/", "attacker.example:" + p, "", "", 403},
        {"GET", "/api/show", "attacker.example:" + p, "", "", 403},
        {"POST", "/api/settings", "attacker.example:" + p, mine, "same-origin", 403},
        {"GET", "/api/state", here, "", "", 200},
        {"GET", "/api/state", "localhost:" + p, "", "", 200},
        {"GET", "/api/state", "LocalHost:" + p, "", "", 200},
        // A page elsewhere may load images from here but can never read them; only changes matter.
        {"GET", "/api/show", here, "http://attacker.example", "cross-site", 200},
        {"POST", "/api/settings", here, "http://attacker.example", "cross-site", 403},
        {"POST", "/api/settings", here, "http://attacker.example", "", 403},
        {"POST", "/api/settings", here, "null", "", 403},
        {"POST", "/api/settings", here, "https://127.0.0.1:" + p, "", 403},
        {"POST", "/api/settings", here, "http://127.0.0.1:1" + p, "", 403},
        {"POST", "/api/settings", here, "", "cross-site", 403},
        {"POST", "/api/settings", here, "", "same-site", 403},
        {"POST", "/api/quit", here, "http://attacker.example", "cross-site", 403},
        {"GET", "/api/quit", here, "", "cross-site", 403},
        {"POST", "/api/settings", here, mine, "same-origin", 200},
        {"POST", "/api/settings", "localhost:" + p, "http://localhost:" + p, "same-origin", 200},
        {"POST", "/api/settings", here, "", "none", 200},
        {"POST", "/api/settings", here, "", "", 200},
        {"GET", "/api/quit", here, "", "", 200},
        {"POST", "/api/quit", here, mine, "same-origin", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host=" + c.host + " Origin=" + c.origin +
                     " Sec-Fetch-Site=" + c.site);
        st.reset();
        st.pin = "111111";
        fs::remove(cfg);
        // The counters keep growing across cases, so each case measures only its own change.
        const int quitsBefore = quits, showsBefore = shows;

        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.set_header("Host", c.host);
        if (!c.origin.empty()) req.set_header("Origin", c.origin);
        if (!c.site.empty()) req.set_header("Sec-Fetch-Site", c.site);
        // Every POST tries to turn control off and get a new PIN. A refused POST therefore leaves
        // control on and the PIN at 111111.
        if (req.method == "POST") req.body = R"({"control":false,"newpin":true})";
        auto r = client().send(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        const bool ok = c.status == 200;
        if (!ok) {
            // A refusal must not show the PIN, neither its value nor its key.
            EXPECT_EQ(r->body.find("111111"), std::string::npos);
            EXPECT_EQ(r->body.find("\"pin\""), std::string::npos);
        }
        const std::string path = c.path;
        if (path == "/api/settings") {
            EXPECT_EQ(fs::exists(cfg), ok);
            // After reset control is on; only an accepted settings POST turns it off.
            EXPECT_EQ(st.control.load(), !ok);
            std::lock_guard<std::mutex> g(st.lock);
            EXPECT_EQ(st.pin, ok ? "222222" : "111111");
        }
        if (path == "/api/quit") {
            EXPECT_EQ(quits - quitsBefore, ok ? 1 : 0);
        }
        if (path == "/api/show") {
            EXPECT_EQ(shows - showsBefore, ok ? 1 : 0);
        }
        if (path == "/api/state" && ok) {
            EXPECT_EQ(json::parse(r->body)["pin"], "111111");
        }
    }
}

// Requests as other clients write them, byte for byte: no body framing at all, chunked bodies,
// no Host, two Hosts.
TEST_F(WebFixture, RawRequests) {
    struct Case {
        std::string head;  // request line and headers, without the final empty line
        std::string body;
        int status;
        std::string reply;
        bool saved;
        int quits;
    };
    // Connection: close makes the server end the connection after replying, so the read loop below
    // stops at the end of the stream.
    const std::string h = "Host: " + host() + "\r\nConnection: close\r\n";
    // A POST with neither Content-Length nor chunking counts as an empty body, so quit still runs
    // and settings do not save. The chunk size 11 is hexadecimal, 17 bytes, the length of
    // {"control":false}. An HTTP/1.0 request without Host is refused, and so is a request with two
    // Host headers.
    const Case cases[] = {
        {"POST /api/quit HTTP/1.1\r\n" + h, "", 200, "{}", false, 1},
        {"POST /api/settings HTTP/1.1\r\n" + h, "", 200, "{}", false, 0},
        {"POST /api/settings HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n",
         "11\r\n{\"control\":false}\r\n0\r\n\r\n", 200, "{}", true, 0},
        {"GET /api/show HTTP/1.0\r\nHost: " + host() + "\r\n", "", 200, kShown, false, 0},
        {"GET /api/show HTTP/1.0\r\n", "", 403, "", false, 0},
        {"GET /api/state HTTP/1.1\r\n" + h + "Host: attacker.example\r\n", "", 403, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        st.reset();
        fs::remove(cfg);
        const int quitsBefore = quits;
        std::string err;
        // A raw socket sends the bytes exactly as written, with missing or repeated headers
        // included.
        TcpConn conn = TcpConn::connect("127.0.0.1", uint16_t(port), std::chrono::seconds(5), &err);
        ASSERT_TRUE(conn.valid()) << err;
        const std::string req = c.head + "\r\n" + c.body;
        ASSERT_TRUE(conn.writeAll(req.data(), req.size(), std::chrono::seconds(5)));
        std::string reply;
        char buf[4096];
        while (size_t n = conn.readSome(buf, sizeof buf, std::chrono::seconds(10))) reply.append(buf, n);
        ASSERT_FALSE(conn.timedOut());
        ASSERT_GE(reply.size(), 12u);
        // Characters 9 to 11 of a status line such as "HTTP/1.1 200 OK" are the status code.
        EXPECT_EQ(std::stoi(reply.substr(9, 3)), c.status);
        if (c.status == 200) {
            const size_t end = reply.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(reply.substr(end + 4), c.reply);
        }
        EXPECT_EQ(fs::exists(cfg), c.saved);
        // Control goes off only in the chunked case, the one that saves.
        EXPECT_EQ(st.control.load(), !c.saved);
        EXPECT_EQ(quits - quitsBefore, c.quits);
    }
}

// The real quit ends the whole process with status 0 once the reply has gone out.
TEST(WebQuit, EndsTheProcessWithStatusZero) {
    // With the threadsafe style the child runs the test binary again, so its server thread starts
    // fresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child would wait 30 seconds and then exit with 3. Exiting with 0 after printing "reply
    // {}" shows that the real quit sent its reply first and then ended the process.
    EXPECT_EXIT(
        {
            httplib::Server srv;
            const int port = srv.bind_to_any_port("127.0.0.1");
            WebDeps d;
            d.port = port;
            d.save = [] {};
            registerWebRoutes(srv, d);
            std::thread th([&] { srv.listen_after_bind(); });
            while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            httplib::Client c("127.0.0.1", port);
            auto r = c.Get("/api/quit");
            std::fprintf(stderr, "reply %s\n", r ? r->body.c_str() : "none");
            std::this_thread::sleep_for(std::chrono::seconds(30));
            std::fprintf(stderr, "still running\n");
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "reply \\{\\}");
}

// The server is made to fail its accept from outside: its listening socket is shut down (and,
// where that does not wake the accept, closed), as a system error would end it.
TEST(WebServe, ListensAgainAfterAnAcceptFailureAndEndsOnlyWhenItCannotListen) {
    test::TempDir tmp;
    ASSERT_TRUE(openLog(tmp.path()));
    HostStateRecord st;
    int port = 0;
    {
        // A throwaway listener finds a free port; it closes at the end of the block so serveWeb
        // can take that port.
        TcpListener probe = TcpListener::listen("127.0.0.1", 0);
        port = probe.port();
    }
    ASSERT_GT(port, 0);
    std::mutex m;
    std::vector<intptr_t> sockets;  // each server's listening socket
    int listens = 0;
    httplib::Server* current = nullptr;
    WebDeps d;
    d.state = &st;
    d.port = port;
    d.save = [] {};
    d.quit = [&] {  // runs inside a request, while `current` is serving
        std::lock_guard<std::mutex> g(m);
        current->stop();
    };
    WebServeHooks hooks;
    hooks.prepare = [&](httplib::Server& srv) {
        // Records every socket the server's options hook sees, so the first one can be shut down
        // from outside.
        srv.set_socket_options([&](auto fd) {
            httplib::default_socket_options(fd);
            std::lock_guard<std::mutex> g(m);
            sockets.push_back(intptr_t(fd));
        });
    };
    // Runs each time serveWeb starts listening, so listens counts the starts and current points at
    // the live server for quit to stop.
    hooks.listening = [&](httplib::Server& srv) {
        std::lock_guard<std::mutex> g(m);
        current = &srv;
        listens++;
    };
    auto get = [&](const char* path) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2);
        auto r = c.Get(path);
        return r ? r->status : 0;
    };
    // Checks cond every 10 ms for up to tenths tenths of a second, so 100 gives 10 seconds and 20
    // gives 2.
    auto waitFor = [&](auto cond, int tenths = 100) {
        for (int i = 0; i < tenths * 10; i++) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    std::atomic<int> result{-1};
    // The stop function asks /api/quit every 50 ms, up to 100 times, until a request succeeds or
    // serveWeb has returned.
    test::ScopedThread server([&] { result = serveWeb(d, hooks); }, [&] {
        for (int i = 0; i < 100 && result == -1 && get("/api/quit") != 200; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    ASSERT_TRUE(waitFor([&] { return get("/api/state") == 200; }));

    intptr_t first;
    {
        std::lock_guard<std::mutex> g(m);
        // After one served request, exactly one socket has been recorded, and it is the listening
        // one.
        ASSERT_EQ(sockets.size(), 1u);
        first = sockets[0];
    }
    // Shutting down the listening socket makes the pending accept fail. serveWeb must answer that
    // by listening again on the same port.
    netsys::shutdownBoth(first);
    auto relistened = [&] {
        std::lock_guard<std::mutex> g(m);
        return listens == 2;
    };
    // Winsock ignores a shutdown of a listening socket; closing it fails the accept there.
    if (!waitFor(relistened, 20)) netsys::closeSocket(first);
    // After the fallback close, the new listen gets the full 10 seconds.
    ASSERT_TRUE(waitFor(relistened));
    EXPECT_TRUE(waitFor([&] { return get("/api/state") == 200; }));
    const std::string want = "web server: accept failed, listening on 127.0.0.1:" + std::to_string(port) + " again";
    EXPECT_NE(test::slurp(tmp.file("host.log")).find(want), std::string::npos);

    // quit stops the current server from inside a request, and serveWeb returns 1 for that
    // deliberate stop.
    EXPECT_EQ(get("/api/quit"), 200);
    server.join();
    EXPECT_EQ(result, 1);  // stopped on purpose

    // A port it cannot have: no server at all.
    TcpListener taken = TcpListener::listen("127.0.0.1", 0);
    // taken still holds this port, so serveWeb cannot listen and returns false.
    d.port = taken.port();
    EXPECT_FALSE(serveWeb(d));
    closeLog();
}

}  // namespace
}  // namespace zc
