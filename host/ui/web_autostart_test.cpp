// The page's own switch for starting with the session, offered where no native window has one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "host/ui/web.h"

namespace zc {
namespace {

struct AutostartPage : ::testing::Test {
    HostStateRecord st;
    httplib::Server srv;
    std::thread th;
    int port = 0;
    bool entry = false;              // what the "system" holds
    std::vector<bool> asked;         // every change the page asked for
    int saves = 0;

    void serve(bool offered) {
        st.reset();
        st.pin = "111111";
        port = srv.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        WebDeps d;
        d.state = &st;
        d.port = port;
        d.save = [this] { ++saves; };
        if (offered) {
            d.autostartLabel = "Start on login";
            d.autostartOn = [this] { return entry; };
            d.setAutostart = [this](bool on) {
                asked.push_back(on);
                entry = on;
                return entry;
            };
        }
        registerWebRoutes(srv, d);
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        srv.stop();
        if (th.joinable()) th.join();
    }
    std::string get(const char* path) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(path);
        return r ? r->body : "";
    }
    void post(const std::string& body) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Post("/api/settings", body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{}");
    }
};

TEST_F(AutostartPage, StateCarriesTheLabelAndTheSwitchFirstAndSettingsFlipIt) {
    serve(true);
    std::string text = get("/api/state");
    EXPECT_EQ(text.rfind("{\"autostart\":{\"label\":\"Start on login\",\"on\":false},\"capture\":", 0), 0u) << text;

    struct Case {
        const char* body;
        std::vector<bool> asked;  // all requests so far
        bool on;
    } cases[] = {
        {R"({"autostart":true})", {true}, true},
        {R"({"autostart":"false"})", {true}, true},  // not a boolean: ignored
        {R"({"quality":80})", {true}, true},
        {R"({"autostart":false,"quality":81})", {true, false}, false},
        {R"(not json)", {true, false}, false},
    };
    for (const auto& c : cases) {
        post(c.body);
        EXPECT_EQ(asked, c.asked) << c.body;
        const auto state = nlohmann::json::parse(get("/api/state"));
        EXPECT_EQ(state["autostart"]["on"], c.on) << c.body;
    }
    EXPECT_EQ(st.settings.Quality, 81);
    EXPECT_EQ(saves, 4);  // every request that was a JSON object
}

TEST_F(AutostartPage, WithoutTheSwitchTheStateHasNoFieldAndTheKeyChangesNothing) {
    serve(false);
    post(R"({"autostart":true})");
    const std::string text = get("/api/state");
    EXPECT_EQ(text.rfind("{\"capture\":", 0), 0u) << text;
    EXPECT_EQ(text.find("autostart"), std::string::npos) << text;
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace zc
