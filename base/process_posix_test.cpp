#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "base/process.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

TEST(ProcessPosix, ProgramWithoutSlashIsFoundInPath) {
    RunResult r = runProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    RunResult killed = runProgram({"sh", "-c", "kill -9 $$"}, 10s);
    EXPECT_EQ(killed.exitCode, 128 + 9);
}

// A program that leaves a daemon behind holding its output pipes (as a tool starting its
// background server does) must not keep the caller waiting for the daemon.
TEST(ProcessPosix, DaemonHoldingThePipesDoesNotHoldTheCaller) {
    // The daemon outlives the test's time limit, so waiting for it fails the test.
    RunResult r = runProgram({"sh", "-c", "sleep 900 & echo $!; echo note >&2"}, 60s);
    ASSERT_TRUE(r.started) << r.startError;
    int daemon = std::atoi(r.out.c_str());
    if (daemon > 0) ::kill(daemon, SIGKILL);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_GT(daemon, 0) << r.out;
    EXPECT_EQ(r.err, "note\n");
}

}  // namespace
}  // namespace zc
