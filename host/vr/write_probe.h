// Whether a file could be rewritten, found out without changing it. The SteamVR set-up asks
// before it ends SteamVR, so a settings file it cannot write costs the user nothing.
#pragma once
#include <string>

namespace zc {

// "" when a later whole rewrite of `path` could open it, else the reason ("open PATH for
// writing: ..."). An existing file is opened for writing without truncating it, sharing it as
// the rewrite would, and closed again: a read-only file, or one another program holds open,
// fails. A missing file is created and removed again, which tells whether its folder takes
// new files. The file's content and times are left as they were.
std::string probeWritable(const std::string& path);

}  // namespace zc
