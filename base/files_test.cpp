#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"

namespace zc {
namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        uint8_t r[8];
        ASSERT_TRUE(secureRandom(r, sizeof r));
        // Non-ASCII on purpose: paths are UTF-8 and must reach the system's wide calls intact.
        root_ = joinPath(tempDir(), "zc-files-\xc3\xbc\xe6\x97\xa5-" + hexLower(r, sizeof r));
        ASSERT_TRUE(makeDirs(root_));
    }
    void TearDown() override {
        for (const char* f : {"a.bin", "b.bin", "log.txt"}) removeFile(joinPath(root_, f));
        std::string x = joinPath(root_, "x"), y = joinPath(x, "y");
        for (const std::string& d : {joinPath(y, "z"), y, x}) removeDir(d);
        EXPECT_TRUE(removeDir(root_)) << "left behind: " << root_;
    }
    std::string root_;
};

TEST_F(Files, WriteReadAppendRenameRemove) {
    const std::string a = joinPath(root_, "a.bin"), b = joinPath(root_, "b.bin");
    Bytes data = {0, 1, 2, '\r', '\n', 0, 255, '\n'};
    ASSERT_TRUE(writeFile(a, data.data(), data.size()));
    Bytes back;
    ASSERT_TRUE(readFile(a, back));
    EXPECT_EQ(back, data) << "bytes pass unchanged (no line-end translation)";
    EXPECT_EQ(fileSize(a), data.size());

    ASSERT_TRUE(writeFile(a, "xy", 2));
    std::string text;
    ASSERT_TRUE(readFileText(a, text));
    EXPECT_EQ(text, "xy") << "writing truncates";

    const std::string log = joinPath(root_, "log.txt");
    ASSERT_TRUE(appendFile(log, "one\n", 4));
    ASSERT_TRUE(appendFile(log, "two\n", 4));
    ASSERT_TRUE(readFileText(log, text));
    EXPECT_EQ(text, "one\ntwo\n");

    ASSERT_TRUE(writeFile(b, "old", 3));
    std::string err;
    ASSERT_TRUE(renameFile(a, b, &err)) << err;
    EXPECT_FALSE(fileExists(a));
    ASSERT_TRUE(readFileText(b, text));
    EXPECT_EQ(text, "xy") << "rename replaces the target";

    EXPECT_TRUE(removeFile(b));
    EXPECT_FALSE(fileExists(b));
    EXPECT_FALSE(removeFile(b));
    EXPECT_EQ(fileSize(b), std::nullopt);
    EXPECT_FALSE(readFile(b, back, &err));
    EXPECT_NE(err.find("b.bin"), std::string::npos) << err;
    EXPECT_EQ(fileSize(root_), std::nullopt) << "a folder has no file size";
}

TEST_F(Files, StreamedReadHandsOverBoundedPiecesInOrder) {
    const std::string a = joinPath(root_, "a.bin");
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i % 253);
    ASSERT_TRUE(writeFile(a, data.data(), data.size()));
    Bytes joined;
    size_t biggest = 0;
    ASSERT_TRUE(readFileStreamed(a, 4096, [&](const uint8_t* p, size_t n) {
        biggest = std::max(biggest, n);
        joined.insert(joined.end(), p, p + n);
    }));
    EXPECT_EQ(joined, data);
    EXPECT_LE(biggest, 4096u);
}

TEST_F(Files, MakeDirsCreatesParents) {
    std::string deep = joinPath(joinPath(joinPath(root_, "x"), "y"), "z");
    ASSERT_TRUE(makeDirs(deep));
    ASSERT_TRUE(makeDirs(deep)) << "an existing folder is fine";
    ASSERT_TRUE(writeFile(joinPath(deep, "f"), "1", 1));
    EXPECT_TRUE(fileExists(joinPath(deep, "f")));
    EXPECT_FALSE(makeDirs(joinPath(joinPath(deep, "f"), "under-a-file")));
    EXPECT_FALSE(removeDir(deep)) << "a folder with a file in it stays";
    removeFile(joinPath(deep, "f"));
}

TEST(Paths, JoinAndProgramLocation) {
    const std::string s(1, pathSep());
    EXPECT_EQ(joinPath("a", "b"), "a" + s + "b");
    EXPECT_EQ(joinPath("a" + s, "b"), "a" + s + "b");
    EXPECT_EQ(joinPath("a/", "b"), "a/b");
    EXPECT_EQ(joinPath("", "b"), "b");
    EXPECT_EQ(joinPath("a", ""), "a");

    std::string err;
    std::string exe = exePath(&err), dir = exeDir(&err);
    ASSERT_FALSE(exe.empty()) << err;
    EXPECT_TRUE(fileExists(exe));
    EXPECT_NE(exe.find("zc_base_files_test"), std::string::npos) << exe;
    EXPECT_EQ(joinPath(dir, exe.substr(dir.size() + 1)), exe);
    EXPECT_EQ(fileSize(joinPath(dir, exe.substr(dir.size() + 1))), fileSize(exe));
}

TEST(Paths, Environment) {
    EXPECT_NE(getEnv("PATH"), "");
    EXPECT_EQ(getEnv("ZC_SURELY_UNSET_VARIABLE_7420"), "");
    EXPECT_TRUE(fileExists(tempDir()));
    EXPECT_NE(userConfigDir(), "");
}

}  // namespace
}  // namespace zc
