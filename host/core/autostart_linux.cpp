#include "host/core/autostart_linux.h"

#include "base/files.h"
#include "host/core/autostart.h"

namespace zc {

std::string autostartEntryPath() {
    std::string base = getEnv("XDG_CONFIG_HOME");
    if (base.empty() || base[0] != '/') {
        const std::string home = getEnv("HOME");
        base = home.empty() ? tempDir() : home + "/.config";
    }
    return base + "/autostart/zephyrcast.desktop";
}

std::string desktopExecArg(const std::string& arg) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    std::string out;
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out = "\"" + out + "\"";
    // The Exec value is itself a string value, whose own escape turns "\\" into one backslash.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string autostartEntry(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zephyrcast\n"
           "Comment=Streams this desktop to your headset\n"
           "Exec=" + desktopExecArg(exe) + " --background\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// An entry of that name counts as on whoever wrote it, as a Run value does on Windows.
bool autostartOn() {
    bool on = fileExists(autostartEntryPath());
    autostartEnabled = on;
    return on;
}

void setAutostart(bool on) {
    const std::string path = autostartEntryPath();
    if (on) {
        makeDirs(path.substr(0, path.rfind('/')));
        const std::string text = autostartEntry(exePath());
        writeFile(path, text.data(), text.size(), 0644);
    } else {
        removeFile(path);
    }
    autostartOn();
}

}  // namespace zc
