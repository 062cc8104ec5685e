// Decoding through Debian's ffmpeg for the native tests of the stand-in streams.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"

namespace zc::encstandin {

struct Decoded {
    std::vector<uint8_t> rgb;  // every frame, rgb24
    std::string log;           // ffmpeg's messages (with `filter` given: its output too)
};

// Decodes an Annex-B stream (`format` "h264" or "hevc") to rgb24, optionally through a filter
// such as showinfo.
inline Decoded ffmpegDecode(const std::vector<uint8_t>& stream, const char* format, const std::string& filter = "") {
    char path[] = "/tmp/zc-encstandin-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
    close(fd);
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-v", filter.empty() ? "error" : "info", "-f", format,
                                  "-i", path};
    if (!filter.empty()) {
        argv.push_back("-vf");
        argv.push_back(filter);
    }
    for (const char* a : {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"}) argv.push_back(a);
    RunResult r = runProgram(argv, Millis(60000));
    unlink(path);
    EXPECT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return {std::vector<uint8_t>(r.out.begin(), r.out.end()), r.err};
}

// The "iskey:" flags that ffmpeg's showinfo filter printed, in frame order.
inline std::vector<int> keyFlags(const std::string& log) {
    std::vector<int> keys;
    for (size_t at = log.find("iskey:"); at != std::string::npos; at = log.find("iskey:", at + 1))
        keys.push_back(log[at + 6] - '0');
    return keys;
}

}  // namespace zc::encstandin
