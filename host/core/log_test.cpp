#include "host/core/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "host/core/test_support.h"

namespace zc {
namespace {

void makeLogOfSize(const std::string& path, size_t n) {
    std::string s(n, 'x');
    writeFile(path, s.data(), s.size());
}

TEST(LogRotation, RotatesOnlyAboveTwoMebibytes) {
    struct Case { size_t size; bool rotated; } cases[] = {{2097152, false}, {2097153, true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.size);
        test::TempDir dir;
        makeLogOfSize(dir.file("host.log"), c.size);
        writeFile(dir.file("host.old.log"), "old", 3);
        ASSERT_TRUE(openLog(dir.path()));
        logLine("after");
        closeLog();
        std::string cur = test::slurp(dir.file("host.log"));
        std::string old = test::slurp(dir.file("host.old.log"));
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            EXPECT_EQ(cur.find('x'), std::string::npos);
        } else {
            EXPECT_EQ(old, "old");
            EXPECT_EQ(cur.substr(0, c.size), std::string(c.size, 'x'));
        }
        EXPECT_NE(cur.find("after\n"), std::string::npos);
    }
}

TEST(LogLine, DateTimeWithMicrosecondsThenMessage) {
    test::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    logf("hello {} {}", "world", 42);
    logLine("*** PANIC in x: y\ntrace");
    closeLog();
    std::string text = test::slurp(dir.file("host.log"));
    std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello world 42\n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \*\*\* PANIC in x: y\ntrace\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogOpen, UnopenableFileLeavesLoggingOnStderr) {
    test::TempDir dir;
    EXPECT_FALSE(openLog(dir.file("no/such/folder")));
    logLine("still fine");
}

}  // namespace
}  // namespace zc
