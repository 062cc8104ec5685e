#include "host/vr/unregister_all.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "host/core/startup.h"
#include "host/vr/setup.h"

namespace zc {

namespace {

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// unregisterVRDriver works on the LOCALAPPDATA the set-up is pointed at; for the time of one
// call it is pointed at another user's.
std::string unregisterFor(const std::string& localAppData) {
    VrSetupEnv& env = vrSetupEnv();
    const std::function<std::string()> saved = env.localAppData;
    env.localAppData = [localAppData] { return localAppData; };
    const std::string err = unregisterVRDriver();
    env.localAppData = saved;
    return err;
}

}  // namespace

std::vector<ProfileCleanup> unregisterVRDriverAllUsers(const std::string& usersFolder) {
    std::vector<ProfileCleanup> out;
    std::vector<std::string> profiles;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fsPath(usersFolder), ec), end; !ec && it != end; it.increment(ec))
        profiles.push_back(utf8(it->path()));
    std::sort(profiles.begin(), profiles.end());
    for (const std::string& profile : profiles) {
        const std::string lad = joinPath(joinPath(profile, "AppData"), "Local");
        const std::string file = joinPath(joinPath(lad, "openvr"), "openvrpaths.vrpath");
        if (!fileExists(file)) continue;
        ProfileCleanup c;
        c.file = file;
        if (linkBetween(usersFolder, file) || linkBetween(usersFolder, file + ".zc.bak")) {
            c.error = "reached through a link; left alone";
            out.push_back(c);
            continue;
        }
        std::string before, after;
        readFileText(file, before);
        c.error = unregisterFor(lad);
        readFileText(file, after);
        c.changed = after != before;
        out.push_back(c);
    }
    return out;
}

int unregisterVRDriverAllUsersCommand() {
    const std::string users = profilesFolder();
    if (users.empty()) {
        printLine("the folder of the users' profiles is unknown");
        return 1;
    }
    int status = 0;
    for (const ProfileCleanup& c : unregisterVRDriverAllUsers(users)) {
        if (!c.error.empty()) {
            printLine(c.file + ": " + c.error);
            status = 1;
        } else if (c.changed) {
            printLine("took " + vrDriverFolder() + " out of " + c.file);
        }
    }
    return status;
}

}  // namespace zc
