#include "host/core/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "host/core/test_support.h"

namespace zc {
namespace {

struct ConfigCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    std::string pin;                  // expected PIN (the start-up PIN is "111111")
    Settings settings;
    bool control;
};

const Settings kDefaults{};
const Settings kSaved{1, 50, 1280, 30, true};

class ConfigLoad : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigLoad, AppliesWhatTheFileAllows) {
    const auto& c = GetParam();
    test::TempDir dir;
    if (c.file) writeFile(dir.file("config.json"), c.file->data(), c.file->size());
    HostStateRecord st;
    st.pin = "111111";
    loadConfigFrom(st, dir.file("config.json"));
    EXPECT_EQ(st.pin, c.pin);
    EXPECT_EQ(st.settings, c.settings);
    EXPECT_EQ(st.control.load(), c.control);
}

const std::string kValidSettings = R"("settings":{"monitor":1,"quality":50,"maxw":1280,"fps":30,"hevc":true})";

INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoad, ::testing::Values(
    ConfigCase{"NoFile", std::nullopt, "111111", kDefaults, true},
    ConfigCase{"Version2Valid", R"({"v":2,"pin":"222222",)" + kValidSettings + R"(,"control":true})", "222222", kSaved, true},
    ConfigCase{"Version1SettingsIgnored", R"({"v":1,"pin":"222222",)" + kValidSettings + R"(,"control":true})", "222222", kDefaults, true},
    ConfigCase{"NoVersionSettingsIgnored", R"({"pin":"222222",)" + kValidSettings + R"(,"control":true})", "222222", kDefaults, true},
    ConfigCase{"Fps100RejectsAllSettings", R"({"v":2,"pin":"222222","settings":{"monitor":1,"quality":50,"maxw":1280,"fps":100},"control":true})", "222222", kDefaults, true},
    ConfigCase{"QualityBelowRange", R"({"v":2,"settings":{"quality":19,"maxw":1280,"fps":30},"control":true})", "111111", kDefaults, true},
    ConfigCase{"MaxwAboveRange", R"({"v":2,"settings":{"quality":50,"maxw":3841,"fps":30},"control":true})", "111111", kDefaults, true},
    ConfigCase{"RangeEdgesAccepted", R"({"v":2,"settings":{"quality":95,"maxw":640,"fps":90},"control":true})", "111111", Settings{0, 95, 640, 90, false}, true},
    ConfigCase{"FivePinIgnored", R"({"v":2,"pin":"12345","control":true})", "111111", kDefaults, true},
    ConfigCase{"SevenPinIgnored", R"({"v":2,"pin":"1234567","control":true})", "111111", kDefaults, true},
    ConfigCase{"SixLetterPinAccepted", R"({"v":2,"pin":"abcdef","control":true})", "abcdef", kDefaults, true},
    ConfigCase{"MissingControlTurnsItOff", R"({"v":2,"pin":"222222"})", "222222", kDefaults, false},
    ConfigCase{"FractionRejectsWholeFile", R"({"v":2,"pin":"222222","settings":{"quality":70.5,"maxw":1280,"fps":30},"control":false})", "111111", kDefaults, true},
    ConfigCase{"StringVersionRejectsWholeFile", R"({"v":"2","pin":"222222","control":false})", "111111", kDefaults, true},
    ConfigCase{"MalformedRejectsWholeFile", R"({"v":2,"pin":"222222",)", "111111", kDefaults, true},
    ConfigCase{"Monitor200Kept", R"({"v":2,"settings":{"monitor":200,"quality":70,"maxw":1600,"fps":60},"control":true})", "111111", Settings{200, 70, 1600, 60, false}, true},
    ConfigCase{"KeysWithoutRegardToCase", R"({"V":2,"PIN":"333333","Settings":{"Monitor":1,"QUALITY":50,"MaxW":1280,"Fps":30,"HEVC":true},"Control":true})", "333333", kSaved, true},
    ConfigCase{"RefineQualityKept", R"({"v":2,"settings":{"quality":50,"maxw":1280,"fps":30,"refinequality":100},"control":true})", "111111", Settings{0, 50, 1280, 30, false, 100}, true},
    ConfigCase{"RefineQualityBelowRange", R"({"v":2,"settings":{"quality":50,"maxw":1280,"fps":30,"refinequality":19},"control":true})", "111111", kDefaults, true},
    ConfigCase{"RefineQualityAboveRange", R"({"v":2,"settings":{"quality":50,"maxw":1280,"fps":30,"refinequality":101},"control":true})", "111111", kDefaults, true},
    ConfigCase{"UnknownKeysIgnored", R"({"v":2,"pin":"222222","extra":[1,2],"control":true})", "222222", kDefaults, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigSave, WritesTheFileByteForByte) {
    test::TempDir dir;
    HostStateRecord st;
    st.pin = "042917";
    st.settings = Settings{200, 55, 1920, 30, true, 90};
    st.control = false;
    saveConfigLockedTo(st, dir.file("config.json"));
    EXPECT_EQ(test::slurp(dir.file("config.json")),
              "{\n"
              "  \"v\": 2,\n"
              "  \"pin\": \"042917\",\n"
              "  \"settings\": {\n"
              "    \"monitor\": 200,\n"
              "    \"quality\": 55,\n"
              "    \"maxw\": 1920,\n"
              "    \"fps\": 30,\n"
              "    \"hevc\": true,\n"
              "    \"refinequality\": 90\n"
              "  },\n"
              "  \"control\": false\n"
              "}");
}

TEST(ConfigSave, SavedFileLoadsBackTheSameState) {
    test::TempDir dir;
    HostStateRecord a;
    a.pin = "a<b&c>";
    a.settings = Settings{2, 90, 3840, 10, false};
    a.control = true;
    saveConfigLockedTo(a, dir.file("config.json"));
    HostStateRecord b;
    b.pin = "999999";
    b.control = false;
    loadConfigFrom(b, dir.file("config.json"));
    EXPECT_EQ(b.pin, a.pin);
    EXPECT_EQ(b.settings, a.settings);
    EXPECT_TRUE(b.control.load());
}

// The screen-sharing portal's restore token rides along after "control", only when there is one,
// and comes back on load; a file without it (any earlier one) forgets an old token.
TEST(ConfigSave, RestoreTokenIsWrittenOnlyWhenKeptAndLoadsBack) {
    test::TempDir dir;
    HostStateRecord a;
    a.pin = "123456";
    a.control = true;
    a.screenRestoreToken = "3f0c\"token\"";
    saveConfigLockedTo(a, dir.file("config.json"));
    const std::string text = test::slurp(dir.file("config.json"));
    EXPECT_NE(text.find("  \"control\": true,\n  \"screenRestoreToken\": \"3f0c\\\"token\\\"\"\n}"), std::string::npos) << text;
    HostStateRecord b;
    loadConfigFrom(b, dir.file("config.json"));
    EXPECT_EQ(b.screenRestoreToken, a.screenRestoreToken);

    a.screenRestoreToken.clear();
    saveConfigLockedTo(a, dir.file("config.json"));
    EXPECT_EQ(test::slurp(dir.file("config.json")).find("screenRestoreToken"), std::string::npos);
    loadConfigFrom(b, dir.file("config.json"));
    EXPECT_EQ(b.screenRestoreToken, "");
}

TEST(DataDir, FollowsLocalAppDataAndCreatesTheFolder) {
    test::TempDir dir;
    std::string old = getEnv("LOCALAPPDATA");
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", dir.path().c_str());
#else
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
#endif
    std::string d = dataDir();
    EXPECT_EQ(d, joinPath(dir.path(), "Zephyrcast"));
    EXPECT_TRUE(fileExists(d));
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", old.c_str());
#else
    if (old.empty()) unsetenv("LOCALAPPDATA"); else setenv("LOCALAPPDATA", old.c_str(), 1);
#endif
}

}  // namespace
}  // namespace zc
