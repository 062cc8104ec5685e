#include "host/core/startup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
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

TEST(StartLine, NamesVersionAndPlatform) {
    EXPECT_EQ(startLine(), "==== Zephyrcast host 1.9.7 start (windows/amd64) ====");
}

}  // namespace
}  // namespace zc
