// What capturing system sound costs the host: the process's CPU seconds per second of sound
// that the audio task captures, converts and publishes to one viewer's queue.
//  - windows: the Windows capture loop (the 8 ms poll, the conversion, the hub) over a loopback
//    that has a 10 ms packet of 48 kHz stereo float ready every 10 ms, as the system's does; the
//    system's own work happens in its audio service, outside the host's process.
//  - pulse: the Linux host's capture, recording the default sink's monitor of a private
//    PulseAudio server (started here, with its own runtime folder) while a player keeps sound
//    playing into that sink; the server and the player are processes of their own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "host/audio/pulse_backends.h"
#include "host/audio/system_audio.h"
#include "host/core/log.h"
#include "host/link/hub.h"

extern char** environ;

namespace zc {
namespace {

constexpr auto kWarmUp = std::chrono::milliseconds(1500);
constexpr auto kWindow = std::chrono::seconds(3);
constexpr double kBytesPerSecond = 48000 * 4;  // what the viewers get: 48 kHz stereo 16-bit

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A loopback with a 10 ms packet ready every 10 ms of wall time, lent from one buffer.
class PacedLoopback final : public LoopbackCapture {
public:
    PacedLoopback() : samples_(2 * kFrames) {
        for (uint32_t i = 0; i < kFrames; ++i)
            samples_[2 * i] = samples_[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    }
    CaptureStatus nextPacketSize(uint32_t& frames) override {
        frames = std::chrono::steady_clock::now() >= due_ ? kFrames : 0;
        return {};
    }
    CaptureStatus getBuffer(LoopbackPacket& p) override {
        p.data = reinterpret_cast<const uint8_t*>(samples_.data());
        p.frames = kFrames;
        p.flags = 0;
        return {};
    }
    void releaseBuffer(uint32_t) override { due_ += std::chrono::milliseconds(10); }

private:
    static constexpr uint32_t kFrames = 480;
    std::vector<float> samples_;
    std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

class PacedSource final : public LoopbackSource {
public:
    std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure&) override {
        info.format = CaptureFormat{48000, 2, 32};
        return std::make_unique<PacedLoopback>();
    }
    bool defaultChanged() override { return false; }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> a, ev;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A private server whose default sink is a null sink with something always playing into it.
class PrivateServer {
public:
    PrivateServer() {
        char tmpl[] = "/tmp/zc-sound-bench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        const std::string sock = dir_ + "/native";
        std::ofstream(dir_ + "/default.pa") << "load-module module-native-protocol-unix socket=" << sock
                                            << " auth-anonymous=1\n"
                                               "load-module module-null-sink sink_name=benchout rate=48000 channels=2\n"
                                               "set-default-sink benchout\n";
        server_ = spawn({"pulseaudio", "-n", "-F", dir_ + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no"},
                        {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_RUNTIME_PATH=" + dir_});
        setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
        for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok_ = server_ > 0 && std::filesystem::exists(sock);
        // Silence, endlessly, at the pace the server plays it.
        // A player asks for a short latency, as games and media players do: the sink then plays
        // in pieces of about that length instead of holding seconds of sound.
        if (ok_) player_ = spawn({"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", "-d", "benchout",
                                  "/dev/zero"},
                                 {});
    }
    ~PrivateServer() {
        end(player_);
        end(server_);
        unsetenv("PULSE_SERVER");
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_ && player_ > 0; }

private:
    std::string dir_;
    pid_t server_ = -1, player_ = -1;
    bool ok_ = false;
};

// Range 0: 0 for the Windows capture loop over its paced loopback, 1 for the Linux host's.
void BM_SoundCaptureCpu(benchmark::State& s) {
    const bool pulse = s.range(0) == 1;
    double cpuPerSecond = 0, bytesPerSecond = 0;
    for (auto _ : s) {
        std::unique_ptr<PrivateServer> server;
        std::unique_ptr<LoopbackSource> src;
        if (pulse) {
            server = std::make_unique<PrivateServer>();
            if (!server->ok()) {
                s.SkipWithError("cannot start a private PulseAudio server (pulseaudio, pacat)");
                return;
            }
            src = makePulseSource();
        } else {
            src = std::make_unique<PacedSource>();
        }
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{1};
        Wake wake;  // declared first: it outlives `stop`, which pokes it
        DoneSignal stop;
        std::thread task([&] { runSystemAudio(*src, hub, clients, wake, kAudioPoll, &stop); });
        std::this_thread::sleep_for(kWarmUp);
        while (q->poll()) {
        }
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        size_t bytes = 0;
        // The viewer's side takes what arrives every 100 ms; it costs next to nothing.
        while (std::chrono::steady_clock::now() - t0 < kWindow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            while (auto m = q->poll()) bytes += (*m)->size() - 5;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        stop.close();
        task.join();
        hub.unsub(q);
        // Per second of sound that reached the viewer's queue: a sink that plays nothing for a
        // moment gives no sound to capture then, and costs nothing either.
        cpuPerSecond = bytes ? cpu / (double(bytes) / kBytesPerSecond) : 0;
        bytesPerSecond = double(bytes) / wall;
        s.SetIterationTime(wall);
    }
    s.counters["cpu_per_s"] = cpuPerSecond;
    // 192000 when sound played all the time and all of it reached the viewer's queue.
    s.counters["sound_bytes_per_s"] = bytesPerSecond;
}
BENCHMARK(BM_SoundCaptureCpu)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
