#include "host/link/headset_log.h"

#include <ctime>
#include <fmt/chrono.h>

#include "base/files.h"
#include "host/core/config.h"
#include "host/core/log.h"

namespace zc {

namespace {

std::string localStamp() {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));
}

}  // namespace

void saveHeadsetLogIn(const std::string& dir, const std::string& address, const Bytes& text) {
    std::string path = joinPath(dir, "headset.log");
    std::string header = fmt::format("\n==== headset log received {} from {} ====\n", localStamp(), address);
    auto size = fileSize(path);
    bool ok = size && *size > kHeadsetLogLimit ? writeFile(path, header.data(), header.size(), 0644)
                                               : appendFile(path, header.data(), header.size());
    if (!ok) return;
    appendFile(path, text.data(), text.size());
    logf("headset log received ({} bytes)", text.size());
}

void saveHeadsetLog(const std::string& address, const Bytes& text) {
    saveHeadsetLogIn(logDir(), address, text);
}

}  // namespace zc
