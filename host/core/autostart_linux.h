// Starting on login in a Linux desktop session: an autostart entry in the user's configuration
// folder, which the session starts at login the way Windows starts a Run value. The switch of
// the control page writes and removes it through autostartOn()/setAutostart() (autostart.h).
#pragma once
#include <string>

namespace zc {

// $XDG_CONFIG_HOME/autostart/zephyrcast.desktop (~/.config/... when the variable is unset).
std::string autostartEntryPath();

// The entry's text: it starts `exe` with "--background", so login opens no browser page.
std::string autostartEntry(const std::string& exe);

// One argument of an entry's Exec line: quoted when it holds a character that the entry's
// rules reserve, with the escapes those rules ask for inside quotes and inside a string value,
// and '%' doubled (a lone '%' would start a field code).
std::string desktopExecArg(const std::string& arg);

}  // namespace zc
