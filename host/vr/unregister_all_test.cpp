#include "host/vr/unregister_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "host/core/test_support.h"
#include "host/vr/setup.h"

namespace zc::test {
namespace {

void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writeFile(path, text.data(), text.size()));
}

std::string pathsFile(const std::string& profile) {
    return joinPath(joinPath(joinPath(joinPath(profile, "AppData"), "Local"), "openvr"), "openvrpaths.vrpath");
}

TEST(UnregisterAllUsers, EveryProfileThatListsTheFolderAndNoLinks) {
    TempDir dir;
    const std::string users = dir.file("Users");
    const std::string driver = joinPath(joinPath(dir.file("host"), "vrdriver"), "zephyrcast");
    VrSetupEnv& env = vrSetupEnv();
    env = VrSetupEnv{};
    env.hostDir = dir.file("host");
    env.localAppData = [] { return std::string("/the/own/one"); };

    const std::string ours = "{\"external_drivers\": [\"/other\", \"" + driver + "\"], \"version\": 1}";
    const std::string theirs = "{\"external_drivers\": [\"/other\"], \"version\": 1}";
    struct Profile {
        const char* name;
        std::string text;  // "" : no file
        bool changed;
        bool error;
    } profiles[] = {
        {"alice", ours, true, false},
        {"bob", theirs, false, false},
        {"carol", "", false, false},
        {"dave", "{not json", false, true},
        {"erin", ours, true, false},
    };
    for (const Profile& p : profiles)
        if (!p.text.empty()) put(pathsFile(joinPath(users, p.name)), p.text);
    // A profile whose openvr folder is a link to a folder outside: an administrator must not
    // write where it leads.
    const std::string outside = dir.file("outside");
    put(joinPath(outside, "openvrpaths.vrpath"), ours);
    std::filesystem::create_directories(joinPath(joinPath(users, "mallory"), "AppData") + "/Local");
    std::filesystem::create_directory_symlink(outside, joinPath(joinPath(joinPath(users, "mallory"), "AppData"), "Local") + "/openvr");

    const std::vector<ProfileCleanup> got = unregisterVRDriverAllUsers(users);
    // One entry per profile with a file, in the order of the names, the linked one included.
    const std::vector<std::string> names = {"alice", "bob", "dave", "erin", "mallory"};
    ASSERT_EQ(got.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(got[i].file, pathsFile(joinPath(users, names[i])));
    for (const Profile& p : profiles) {
        if (p.text.empty()) continue;
        SCOPED_TRACE(p.name);
        const std::string file = pathsFile(joinPath(users, p.name));
        const ProfileCleanup& c = got[std::find(names.begin(), names.end(), p.name) - names.begin()];
        EXPECT_EQ(c.changed, p.changed);
        EXPECT_EQ(!c.error.empty(), p.error) << c.error;
        if (p.changed) {
            EXPECT_EQ(slurp(file + ".zc.bak"), p.text);
            EXPECT_EQ(slurp(file).find(driver), std::string::npos);
            EXPECT_NE(slurp(file).find("/other"), std::string::npos);
        } else {
            EXPECT_EQ(slurp(file), p.text);
            EXPECT_FALSE(fileExists(file + ".zc.bak"));
        }
    }
    EXPECT_FALSE(got.back().changed);
    EXPECT_NE(got.back().error.find("link"), std::string::npos) << got.back().error;
    EXPECT_EQ(slurp(joinPath(outside, "openvrpaths.vrpath")), ours);
    EXPECT_FALSE(fileExists(joinPath(outside, "openvrpaths.vrpath.zc.bak")));
    // The set-up is pointed back at the user's own folder.
    EXPECT_EQ(env.localAppData(), "/the/own/one");
    env = VrSetupEnv{};
}

TEST(UnregisterAllUsers, NoUsersFolderNoFiles) {
    TempDir dir;
    EXPECT_TRUE(unregisterVRDriverAllUsers(dir.file("missing")).empty());
    EXPECT_TRUE(unregisterVRDriverAllUsers(dir.path()).empty());
}

}  // namespace
}  // namespace zc::test
