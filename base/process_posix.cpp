#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/process.h"
#include "base/process_sys.h"

extern char** environ;

namespace zc {

struct Process::Impl {
    pid_t pid = -1;
    int outFd = -1;
    std::mutex m;  // guards the reaping, so kill() never signals a recycled pid
    bool reaped = false;
    int status = 0;
    std::shared_ptr<ErrSink> err = std::make_shared<ErrSink>();
    std::thread errReader;

    // True once the child has ended (and has been reaped).
    bool poll() {
        std::lock_guard<std::mutex> g(m);
        if (reaped) return true;
        int st = 0;
        pid_t r;
        do r = waitpid(pid, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            status = st;
        }
        return reaped;
    }
    int exitCode() const {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }
};

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    int take(int i) { return std::exchange(fd[i], -1); }
};

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Process> Process::startOnSystem(const std::vector<std::string>& argv, const ProcessOptions& opt,
                                                std::string* err) {
    // Close-on-exec keeps these pipe ends out of children started at the same time by other threads.
    Pipe out, errp;
    if ((opt.pipeStdout && pipe2(out.fd, O_CLOEXEC) != 0) || (opt.collectStderr && pipe2(errp.fd, O_CLOEXEC) != 0)) {
        if (err) *err = std::string("pipe: ") + strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opt.pipeStdout) posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (opt.collectStderr) posix_spawn_file_actions_adddup2(&fa, errp.fd[1], 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling, whatever this process changed.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (err) *err = "start " + argv[0] + ": " + strerror(rc);
        return nullptr;
    }

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    if (opt.pipeStdout) {
        ::close(out.take(1));
        impl->outFd = out.take(0);
    }
    if (opt.collectStderr) {
        ::close(errp.take(1));
        int fd = errp.take(0);
        impl->errReader = std::thread([fd, sink = impl->err] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sink->add(buf, size_t(n));
            }
            ::close(fd);
            sink->finish();
        });
    } else {
        impl->err->finish();
    }
    return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
    if (impl_->outFd >= 0) ::close(impl_->outFd);
    if (impl_->poll()) {
        // A daemon the child left behind may still hold standard error; the reader owns all it
        // touches, so it is left to finish on its own then.
        if (impl_->errReader.joinable()) {
            if (impl_->err->waitDone(Millis(500))) impl_->errReader.join();
            else impl_->errReader.detach();
        }
        return;
    }
    // Still running: something must reap it when it ends and then collect the reader.
    std::thread([pid = impl_->pid, reader = std::move(impl_->errReader)]() mutable {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (reader.joinable()) reader.join();
    }).detach();
}

int Process::pid() const { return int(impl_->pid); }

size_t Process::readStdout(void* buf, size_t n) {
    if (impl_->outFd < 0 || n == 0) return 0;
    for (;;) {
        ssize_t r = ::read(impl_->outFd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? size_t(r) : 0;
    }
}

std::string Process::stderrText() const { return impl_->err->text(); }

bool Process::wait(Millis limit, int* exitCode) {
    const bool forever = limit.count() < 0;
    const MonoTime end = monoNow() + (forever ? Millis(0) : limit);
    // Polling keeps kill() safe to call from another thread while this one waits; the step
    // grows so a long wait costs little.
    long step = 1;
    while (!impl_->poll()) {
        if (!forever && monoNow() >= end) return false;
        auto left = forever ? Millis(step) : std::chrono::ceil<Millis>(end - monoNow());
        sleepMs(std::max<long>(1, std::min<long>(step, long(left.count()))));
        step = std::min<long>(step * 2, 20);
    }
    // Whatever the child wrote last is still in the pipe; give the reader a moment to drain it.
    impl_->err->waitDone(Millis(2000));
    if (exitCode) *exitCode = impl_->exitCode();
    return true;
}

bool Process::running() { return !impl_->poll(); }

void Process::kill() {
    std::lock_guard<std::mutex> g(impl_->m);
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

}  // namespace zc
