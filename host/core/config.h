// config.json in the per-user data folder: PIN, streaming settings and the control flag.
#pragma once
#include <string>
#include "host/core/data_dir.h"
#include "host/core/state.h"

namespace zc {

// Applies a saved configuration to `st`. Unreadable or undecodable files change nothing.
void loadConfigFrom(HostStateRecord& st, const std::string& path);
void loadConfig();

// The file text as written: two-space indentation, keys "v", "pin", "settings", "control", no final newline.
std::string configText(const HostStateRecord& st);
// Writes config.json; the caller holds st.lock (except during start-up). Errors are ignored.
void saveConfigLockedTo(const HostStateRecord& st, const std::string& path);
void saveConfigLocked();

}  // namespace zc
