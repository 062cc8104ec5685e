// The uninstaller's clean-up of SteamVR's list of driver folders for every user of the PC. The
// uninstaller runs as administrator, often as another account than the people who use the
// host, so its own LOCALAPPDATA is not where their lists are.
#pragma once
#include <string>
#include <vector>

namespace zc {

struct ProfileCleanup {
    std::string file;      // the profile's openvrpaths.vrpath
    bool changed = false;  // this installation's driver folder was taken out of it
    std::string error;     // why the file was left as it was; empty when nothing went wrong
};

// For every folder in `usersFolder` that holds AppData\Local\openvr\openvrpaths.vrpath, does
// what unregisterVRDriver does for the user who runs it: the same rules, the same ".zc.bak"
// copy first. One entry per file found. A file reached through a link anywhere below the users
// folder is left alone: its owner could point it at a file of the system, which this process
// would then write with administrator rights.
std::vector<ProfileCleanup> unregisterVRDriverAllUsers(const std::string& usersFolder);

// "--unregister-vr-all-users": every profile of profilesFolder(), one printed line for each
// file changed or left alone because of an error; status 0 when no file had an error.
int unregisterVRDriverAllUsersCommand();

// The folder that holds the users' profiles (C:\Users); empty when the system does not say.
std::string profilesFolder();
// True when `path`, or a folder between `root` and it, is a link (a reparse point on
// Windows: symbolic link or junction). `root` itself is not looked at.
bool linkBetween(const std::string& root, const std::string& path);

}  // namespace zc
