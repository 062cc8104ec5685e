// Where the host keeps its files for this user. The shared form below serves Windows (and the
// unit tests); the Linux host links its own, which follows the desktop's base-directory rules.
#pragma once
#include <string>

namespace zc {

// The folder of config.json (settings, PIN, control flag), created on every call; a failure to
// create it is ignored. Windows: %LOCALAPPDATA%\Zephyrcast, else the user's configuration
// folder, else the temporary folder.
std::string dataDir();

// The folder of host.log, host.old.log and headset.log, created on every call. Windows: the
// data folder itself.
std::string logDir();

}  // namespace zc
