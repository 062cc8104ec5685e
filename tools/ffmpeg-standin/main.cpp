// A stand-in for ffmpeg.exe in tests on Windows (and under Wine), where Debian's ffmpeg cannot
// be started. It checks the argument list it is given and then behaves as the host relies on:
//   probe runs exit with 0 exactly for the encoders it is told to accept, taken from the
//     environment variable ZC_STANDIN_ACCEPT or else from "ffmpeg-standin.txt" beside it;
//   stream runs write a real H.264 or HEVC elementary stream (recorded at build time, beside it
//     as "ffmpeg-standin.h264" and "ffmpeg-standin.hevc"), one access unit per frame interval,
//     until they are killed or their output is closed.
// ZC_STANDIN_NO_DDA makes desktop duplication runs fail, as on a PC without it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "standin.h"

namespace zc::standin {
void binaryStdout();
}

using namespace zc;
using namespace zc::standin;

namespace {

std::string beside(const std::string& name) { return joinPath(exeDir(), name); }

int probe(const std::string& encoder, bool withOptions) {
    std::string list = getEnv("ZC_STANDIN_ACCEPT");
    if (list.empty()) readFileText(beside("ffmpeg-standin.txt"), list);
    if (accepts(list, encoder, withOptions)) return 0;
    std::fprintf(stderr, "Unknown encoder '%s'\n", encoder.c_str());
    return 1;
}

int stream(const StreamRun& run) {
    if (run.grabber == 0 && !getEnv("ZC_STANDIN_NO_DDA").empty()) {
        std::fprintf(stderr, "ddagrab: desktop duplication is not available\n");
        return 1;
    }
    Bytes raw;
    const std::string file = beside(run.hevc ? "ffmpeg-standin.hevc" : "ffmpeg-standin.h264");
    const bool read = readFile(file, raw);
    const std::string data(raw.begin(), raw.end());
    if (!read) {
        std::fprintf(stderr, "ffmpeg stand-in: cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<std::string> units = splitUnits(data, run.hevc);
    if (units.empty()) {
        std::fprintf(stderr, "ffmpeg stand-in: no access units in %s\n", file.c_str());
        return 1;
    }
    binaryStdout();
    const auto interval = std::chrono::microseconds(1000000 / run.fps);
    auto due = std::chrono::steady_clock::now();
    for (size_t n = 0;; n++) {
        const std::string& u = units[n % units.size()];
        if (std::fwrite(u.data(), 1, u.size(), stdout) != u.size() || std::fflush(stdout) != 0) return 0;
        due += interval;
        std::this_thread::sleep_until(due);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string encoder;
    bool withOptions = false;
    if (parseProbe(args, encoder, withOptions)) return probe(encoder, withOptions);
    StreamRun run;
    const std::string err = parseStream(args, run);
    if (!err.empty()) {
        std::fprintf(stderr, "ffmpeg stand-in: %s\n", err.c_str());
        return 2;
    }
    return stream(run);
}
