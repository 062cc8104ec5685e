#include "host/core/startup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/net.h"

namespace zc {
namespace {

TEST(CommandLine, BackgroundAndPinRules) {
    struct Case {
        std::vector<std::string> args;
        bool background;
        std::optional<std::string> pin;
    } cases[] = {
        {{}, false, std::nullopt},
        {{"--background"}, true, std::nullopt},
        {{"123456", "--background"}, true, "123456"},
        {{"--background", "123456"}, true, "123456"},
        {{"123456", "654321"}, false, "654321"},
        {{"abc!ef"}, false, "abc!ef"},
        {{"12345", "1234567", "--BACKGROUND"}, false, std::nullopt},
        {{"x", "--background", "y"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseArgs(c.args);
        EXPECT_EQ(got.background, c.background) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.pin, c.pin) << ::testing::PrintToString(c.args);
    }
}

// A stand-in for whatever holds the web port: answers /api/show with `showBody` and counts quits.
struct FakePeer {
    httplib::Server srv;
    std::thread th;
    std::atomic<int> shows{0}, quits{0};
    int port = 0;
    explicit FakePeer(std::string showBody) {
        srv.Get("/api/show", [this, showBody](const httplib::Request&, httplib::Response& r) {
            ++shows;
            r.set_content(showBody, "text/plain");
        });
        srv.Get("/api/quit", [this](const httplib::Request&, httplib::Response& r) {
            ++quits;
            r.set_content("{}", "text/plain");
        });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakePeer() {
        srv.stop();
        th.join();
    }
};

TEST(HandOver, ShownWindowEndsThisInstance) {
    FakePeer peer(kShownReply);
    int listens = 0;
    bool goOn = handOver([&] { ++listens; return true; }, {"127.0.0.1", peer.port, 0});
    EXPECT_FALSE(goOn);
    EXPECT_EQ(peer.shows, 1);
    EXPECT_EQ(peer.quits, 0);
    EXPECT_EQ(listens, 0);
}

TEST(HandOver, AnyOtherAnswerAsksToQuitAndListensAgain) {
    for (const char* body : {"{\"shown\":true}\n", "{\"shown\": true}", "", "not a host"}) {
        SCOPED_TRACE(body);
        FakePeer peer(body);
        for (bool second : {true, false}) {
            int listens = 0;
            bool goOn = handOver([&] { ++listens; return second; }, {"127.0.0.1", peer.port, 0});
            EXPECT_EQ(goOn, second);
            EXPECT_EQ(listens, 1);
        }
        EXPECT_EQ(peer.quits, 2);
    }
}

TEST(HandOver, NobodyOnTheWebPortStillRetriesOnce) {
    int port;
    {
        TcpListener probe = TcpListener::listen("127.0.0.1", 0);
        ASSERT_TRUE(probe.valid());
        port = probe.port();
    }
    int listens = 0;
    EXPECT_TRUE(handOver([&] { ++listens; return true; }, {"127.0.0.1", port, 0}));
    EXPECT_EQ(listens, 1);
}

TEST(SecondStart, AsksTheRunningHostToShowAndNothingElse) {
    FakePeer peer("{\"shown\":true}");
    askToShow({"127.0.0.1", peer.port, 0});
    EXPECT_EQ(peer.shows, 1);
    EXPECT_EQ(peer.quits, 0);
    // A peer that takes the connection and never answers does not hold the second start.
    TcpListener silent = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(silent.valid());
    askToShow({"127.0.0.1", silent.port(), 0});
}

// A host as "--quit" meets it: a viewer port that takes connections, and a page that checks the
// Host header as the real one does and, asked to quit, lets the viewer port go 300 ms later.
struct FakeHost {
    enum class Page { none, host, refuses, staysUp };
    TcpListener viewers;
    std::thread acceptor;
    httplib::Server srv;
    std::thread web;
    int webPort = 0;
    std::atomic<int> quits{0};
    std::mutex mx;
    std::vector<std::string> hostHeaders;
    std::thread closer;

    FakeHost(Page page, bool viewerPort) {
        if (viewerPort) {
            viewers = TcpListener::listen("127.0.0.1", 0);
            // Probes that are never accepted would fill the queue and time out instead of connecting.
            acceptor = std::thread([this] {
                while (viewers.accept().valid()) {}
            });
        }
        if (page == Page::none) {
            TcpListener probe = TcpListener::listen("127.0.0.1", 0);
            webPort = probe.port();
            return;
        }
        srv.Get("/api/quit", [this, page](const httplib::Request& req, httplib::Response& r) {
            const std::string host = req.get_header_value("Host");
            {
                std::lock_guard<std::mutex> g(mx);
                hostHeaders.push_back(host);
            }
            if (page == Page::refuses || host != "127.0.0.1:" + std::to_string(webPort)) {
                r.status = 403;
                return;
            }
            r.set_content("{}", "text/plain");
            if (++quits == 1 && page == Page::host)
                closer = std::thread([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    viewers.close();
                });
        });
        webPort = srv.bind_to_any_port("127.0.0.1");
        web = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeHost() {
        if (closer.joinable()) closer.join();
        viewers.close();
        if (acceptor.joinable()) acceptor.join();
        if (web.joinable()) {
            srv.stop();
            web.join();
        }
    }
    int viewerPort() const { return viewers.valid() ? viewers.port() : freePort(); }
    static int freePort() {
        TcpListener probe = TcpListener::listen("127.0.0.1", 0);
        return probe.port();
    }
};

TEST(Quit, AsksWithTheHostHeaderAndWaitsForTheViewerPort) {
    using Page = FakeHost::Page;
    struct Case {
        const char* name;
        Page page;
        bool viewerPort;
        QuitOutcome want;
        bool quitAnswered;  // the page took exactly one quit request
    } cases[] = {
        {"nothing runs", Page::none, false, QuitOutcome::noneRunning, false},
        {"a host", Page::host, true, QuitOutcome::ended, true},
        {"a page that refuses", Page::refuses, true, QuitOutcome::stillRunning, false},
        {"a host that does not end", Page::staysUp, true, QuitOutcome::stillRunning, true},
        {"the viewer port held without a page", Page::none, true, QuitOutcome::stillRunning, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fake(c.page, c.viewerPort);
        const int viewerPort = c.viewerPort ? fake.viewerPort() : FakeHost::freePort();
        QuitPorts where{"127.0.0.1", fake.webPort, viewerPort, std::chrono::milliseconds(1500),
                        std::chrono::milliseconds(20)};
        EXPECT_EQ(quitRunningHost(where), c.want);
        EXPECT_EQ(fake.quits.load(), c.quitAnswered ? 1 : 0);
        std::lock_guard<std::mutex> g(fake.mx);
        for (const std::string& h : fake.hostHeaders) EXPECT_EQ(h, "127.0.0.1:" + std::to_string(fake.webPort));
        if (c.page != Page::none) EXPECT_FALSE(fake.hostHeaders.empty());
    }
}

TEST(Quit, StatusIsZeroOnlyWhenNoHostIsLeft) {
    EXPECT_EQ(quitStatus(QuitOutcome::noneRunning), 0);
    EXPECT_EQ(quitStatus(QuitOutcome::ended), 0);
    EXPECT_NE(quitStatus(QuitOutcome::stillRunning), 0);
    EXPECT_EQ(quitText(QuitOutcome::noneRunning), "no Zephyrcast host was running");
    EXPECT_EQ(quitText(QuitOutcome::ended), "the running Zephyrcast host has quit");
}

TEST(StartLine, NamesVersionAndPlatform) {
    EXPECT_EQ(startLine(), "==== Zephyrcast host 1.9.7 start (windows/amd64) ====");
}

}  // namespace
}  // namespace zc
