#include "host/core/integrity.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

std::vector<std::string> g_lines;
void collect(const std::string& l) { g_lines.push_back(l); }

const char* kClosing =
    "integrity check: one or more bundled files do not match - video, VR and gamepad are disabled until you "
    "reinstall Zephyrcast";

struct Fixture {
    test::TempDir dir;
    std::vector<CompanionFile> rows;
    Fixture() {
        makeDirs(joinPath(dir.path(), joinPath("vrdriver", joinPath("zephyrcast", joinPath("bin", "win64")))));
        add("ffmpeg.exe", std::string(200000, 'f'));
        add("zcpad.dll", "pad");
        add("vrdriver/zephyrcast/bin/win64/driver_zephyrcast.dll", "driver");
        g_lines.clear();
    }
    std::string native(std::string p) {
        for (char& c : p) if (c == '/') c = pathSep();
        return p;
    }
    void add(const std::string& rel, const std::string& content) {
        writeFile(joinPath(dir.path(), native(rel)), content.data(), content.size());
        rows.push_back({rel, sha256File(joinPath(dir.path(), native(rel)))});
    }
};

TEST(Integrity, AllMatchingFilesPassSilently) {
    Fixture f;
    EXPECT_TRUE(checkFiles(f.dir.path(), f.rows, collect));
    EXPECT_TRUE(g_lines.empty());
}

TEST(Integrity, MissingFileIsReportedAndTheOthersStillChecked) {
    Fixture f;
    std::string rel = f.native("vrdriver/zephyrcast/bin/win64/driver_zephyrcast.dll");
    removeFile(joinPath(f.dir.path(), rel));
    f.rows[0].sha256 = std::string(64, '0');  // ffmpeg.exe differs too: both rows are reported
    EXPECT_FALSE(checkFiles(f.dir.path(), f.rows, collect));
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "integrity check: FAILED for ffmpeg.exe (file does not match this release)");
    EXPECT_EQ(g_lines[1].rfind("integrity check: missing/unreadable " + rel + " ", 0), 0u) << g_lines[1];
    EXPECT_EQ(g_lines[2], kClosing);
}

TEST(Integrity, LastByteDifferenceFails) {
    Fixture f;
    std::string big(200000, 'f');
    big.back() = 'g';
    writeFile(joinPath(f.dir.path(), "ffmpeg.exe"), big.data(), big.size());
    EXPECT_FALSE(checkFiles(f.dir.path(), f.rows, collect));
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "integrity check: FAILED for ffmpeg.exe (file does not match this release)");
}

TEST(Integrity, RowWithoutDigestFails) {
    Fixture f;
    f.rows[1].sha256.clear();
    EXPECT_FALSE(checkFiles(f.dir.path(), f.rows, collect));
    EXPECT_EQ(g_lines[0], "integrity check: FAILED for zcpad.dll (file does not match this release)");
}

}  // namespace
}  // namespace zc
