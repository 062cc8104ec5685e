#include "host/link/headset_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "host/core/test_support.h"
#include "host/link/test_rig.h"

namespace zc {
namespace {

const std::regex kHeader(R"(\n==== headset log received \d{4}-\d\d-\d\d \d\d:\d\d:\d\d from 10\.0\.0\.7:40000 ====\n)");

TEST(HeadsetLog, AppendsHeaderAndTextAndLogsTheCount) {
    test::LogCapture log;
    test::TempDir dir;
    std::string path = dir.file("headset.log");
    saveHeadsetLogIn(dir.path(), "10.0.0.7:40000", Bytes{'a', 'b', '\n'});
    saveHeadsetLogIn(dir.path(), "10.0.0.7:40000", Bytes{});
    std::string all = test::slurp(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(all, m, kHeader)) << all;
    size_t first = size_t(m.length(0));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(all.substr(first, 3), "ab\n");
    std::string second = all.substr(first + 3);
    EXPECT_TRUE(std::regex_match(second, kHeader)) << second;  // an empty upload: the header only
    EXPECT_TRUE(log.has("headset log received (3 bytes)"));
    EXPECT_TRUE(log.has("headset log received (0 bytes)"));
}

TEST(HeadsetLog, EmptiedOnlyWhenAboveFourMebibytes) {
    struct Case {
        uint64_t before;
        bool emptied;
    } cases[] = {{4194304, false}, {4194305, true}};
    for (const Case& c : cases) {
        test::TempDir dir;
        std::string path = dir.file("headset.log");
        Bytes old(c.before, 'x');
        ASSERT_TRUE(writeFile(path, old.data(), old.size()));
        saveHeadsetLogIn(dir.path(), "10.0.0.7:40000", Bytes{'y'});
        std::string all = test::slurp(path);
        std::string tail = c.emptied ? all : all.substr(c.before);
        EXPECT_EQ(all.size() > c.before, !c.emptied) << c.before;
        EXPECT_TRUE(std::regex_match(tail.substr(0, tail.size() - 1), kHeader)) << c.before;
        EXPECT_EQ(tail.back(), 'y');
    }
}

TEST(HeadsetLog, UnwritableFolderDropsTheUploadSilently) {
    test::LogCapture log;
    test::TempDir dir;
    saveHeadsetLogIn(dir.file("missing"), "10.0.0.7:40000", Bytes{'z'});
    EXPECT_FALSE(fileExists(dir.file("missing")));
    EXPECT_EQ(log.count(), 0u);
}

}  // namespace
}  // namespace zc
