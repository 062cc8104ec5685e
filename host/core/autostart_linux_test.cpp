#include <gtest/gtest.h>

#include "base/files.h"
#include "host/core/autostart.h"
#include "host/core/autostart_linux.h"
#include "host/core/linux_env_test.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

TEST(AutostartLinux, SwitchWritesAndRemovesTheEntryForThisProgram) {
    test::TempDir tmp;
    test::EnvVar cfg("XDG_CONFIG_HOME", tmp.path() + "/cfg");
    const std::string path = tmp.path() + "/cfg/autostart/zephyrcast.desktop";
    ASSERT_EQ(autostartEntryPath(), path);

    EXPECT_FALSE(autostartOn());
    setAutostart(true);
    EXPECT_TRUE(autostartEnabled.load());
    const std::string text = test::slurp(path);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=" + desktopExecArg(exePath()) + " --background\n"), std::string::npos) << text;

    setAutostart(false);
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(autostartEnabled.load());
}

TEST(AutostartLinux, AnEntryWrittenBySomeoneElseCountsAsOn) {
    test::TempDir tmp;
    test::EnvVar cfg("XDG_CONFIG_HOME", tmp.path());
    ASSERT_TRUE(makeDirs(tmp.path() + "/autostart"));
    const std::string other = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/zc/zephyrcast-host\n";
    ASSERT_TRUE(writeFile(tmp.path() + "/autostart/zephyrcast.desktop", other.data(), other.size()));
    EXPECT_TRUE(autostartOn());
    EXPECT_TRUE(autostartEnabled.load());
}

TEST(AutostartLinux, UnsetConfigHomeMeansTheHomeConfigFolder) {
    test::EnvVar cfg("XDG_CONFIG_HOME", std::nullopt);
    test::EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(autostartEntryPath(), "/home/someone/.config/autostart/zephyrcast.desktop");
}

TEST(AutostartLinux, ExecArgumentsAreQuotedAndEscapedAsEntriesRequire) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/usr/bin/zephyrcast-host", "/usr/bin/zephyrcast-host"},
        {"/opt/my apps/zephyrcast-host", "\"/opt/my apps/zephyrcast-host\""},
        // Inside quotes '$' and '"' take a backslash, which the string value then doubles.
        {"/opt/$x/a\"b", "\"/opt/\\\\$x/a\\\\\"b\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/zc", "/opt/100%%/zc"},
        {"/opt/it's", "\"/opt/it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zc
