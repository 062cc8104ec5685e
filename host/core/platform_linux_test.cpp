#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "host/core/linux_env_test.h"
#include "host/core/platform.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

// A program that lives until it is killed, started without pipes.
int startSleeper() {
    ProcessOptions o;
    o.pipeStdout = false;
    o.collectStderr = false;
    auto p = Process::start({"sleep", "60"}, o);
    if (!p) return -1;
    const int pid = p->pid();
    p.release();  // the process record is left alone: the test's own code reaps or kills it
    return pid;
}

// Gone, or a zombie waiting for a parent that is not this test.
bool ended(int pid) {
    std::string stat;
    if (!readFileText("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    const auto q = stat.rfind(')');
    return q != std::string::npos && q + 2 < stat.size() && stat[q + 2] == 'Z';
}

bool endsWithin(int pid, std::chrono::seconds limit) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < stop) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ended(pid);
}

// Runs `body` in a child process that sends its two numbers through a pipe, then ends the way
// `body` decides; returns the child's wait status.
int inChild(void (*body)(int fd), int out[2]) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        body(fds[1]);
        _exit(99);
    }
    ::close(fds[1]);
    ssize_t got = ::read(fds[0], out, 2 * sizeof(int));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != ssize_t(2 * sizeof(int))) out[0] = out[1] = -1;
    return status;
}

TEST(SingleInstanceLinux, ASecondHolderIsToldAndTheLockEndsWithItsProcessNotItsChildren) {
    test::TempDir tmp;
    test::EnvVar rt("XDG_RUNTIME_DIR", tmp.path());
    int pids[2];
    // The first host takes the lock, starts a child program and ends.
    int status = inChild(
        [](int fd) {
            int out[2] = {alreadyRunning() ? 1 : 0, startSleeper()};
            (void)!::write(fd, out, sizeof out);
            _exit(0);
        },
        pids);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(pids[0], 0) << "the first start found a running host";
    ASSERT_GT(pids[1], 0);
    // Its child still runs but must not hold the lock.
    EXPECT_FALSE(ended(pids[1]));
    EXPECT_FALSE(alreadyRunning()) << "the lock outlived the host that held it";
    EXPECT_TRUE(alreadyRunning()) << "a second start did not see the first";
    EXPECT_TRUE(fileExists(tmp.path() + "/zephyrcast.lock"));
    ::kill(pids[1], SIGKILL);
}

TEST(SingleInstanceLinux, WithoutARuntimeFolderTheLockIsPerUserInTheTemporaryFolder) {
    test::TempDir tmp;
    test::EnvVar rt("XDG_RUNTIME_DIR", std::nullopt);
    test::EnvVar td("TMPDIR", tmp.path());
    EXPECT_FALSE(alreadyRunning());
    EXPECT_TRUE(alreadyRunning());
    EXPECT_TRUE(fileExists(tmp.path() + "/zephyrcast-" + std::to_string(::getuid()) + ".lock"));
}

TEST(ChildrenLinux, AdoptedChildrenEndWithTheHostOthersDoNot) {
    int pids[2];
    int status = inChild(
        [](int fd) {
            int out[2] = {startSleeper(), startSleeper()};
            jobAdopt(out[0]);
            (void)!::write(fd, out, sizeof out);
            hostExit(7);
        },
        pids);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    EXPECT_TRUE(endsWithin(pids[0], std::chrono::seconds(10))) << "the adopted child outlived the host";
    EXPECT_FALSE(ended(pids[1])) << "a child that was not adopted was killed";
    ::kill(pids[1], SIGKILL);
}

TEST(ChildrenLinux, AHostEndedByASignalTakesItsAdoptedChildrenAlong) {
    int pids[2];
    int status = inChild(
        [](int fd) {
            int out[2] = {startSleeper(), 0};
            jobAdopt(out[0]);
            (void)!::write(fd, out, sizeof out);
            ::raise(SIGTERM);
            ::pause();
        },
        pids);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    ASSERT_GT(pids[0], 0);
    EXPECT_TRUE(endsWithin(pids[0], std::chrono::seconds(10))) << "the adopted child outlived the host";
}

}  // namespace
}  // namespace zc
