#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// The test child is built beside this program.
std::string child() { return joinPath(exeDir(), ZC_CHILD_NAME); }

std::string readAll(Process& p) {
    std::string out;
    char buf[1024];
    while (size_t n = p.readStdout(buf, sizeof buf)) out.append(buf, n);
    return out;
}

TEST(Process, OutputErrorAndExitStatus) {
    std::string err;
    auto p = Process::start({child(), "outerr", "to stdout", "to stderr", "3"}, {}, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_GT(p->pid(), 0);
    EXPECT_EQ(readAll(*p), "to stdout");
    int code = -1;
    ASSERT_TRUE(p->wait(10s, &code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(p->stderrText(), "to stderr");
    EXPECT_FALSE(p->running());

    RunResult r = runProgram({child(), "outerr", "o", "e", "0"}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "o");
    EXPECT_EQ(r.err, "e");
}

TEST(Process, ArgumentsArriveIntact) {
    // Each would be split, merged or lose a character if the command line were quoted naively.
    const std::vector<std::string> args = {
        "plain", "with space", "", "quote\"inside", "\"", "trailing\\", "two\\\\", "back\\\"mix",
        "a\\b c", "tab\there", "-i", "gdigrab=desktop", "semi;colon&amp|pipe", "$HOME %PATH%",
        "\xc3\xbcnicode \xe6\x97\xa5",
    };
    std::vector<std::string> argv = {child(), "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(argv, 10s);
    ASSERT_TRUE(r.started) << r.startError;
    std::string want;
    for (const auto& a : args) want += "[" + a + "]\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, BusyStandardErrorDoesNotStallTheChild) {
    // Far beyond a pipe's buffer: only a reader running alongside lets the child reach "done".
    RunResult r = runProgram({child(), "flood", "300000"}, 30s);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "done");
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, WaitLimitThenKill) {
    std::string err;
    auto p = Process::start({child(), "sleep", "60000"}, {}, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_FALSE(p->wait(100ms));
    EXPECT_TRUE(p->running());
    p->kill();
    int code = 0;
    ASSERT_TRUE(p->wait(20s, &code));
    EXPECT_FALSE(p->running());
    EXPECT_NE(code, 0);
    p->kill();  // harmless once it has gone

    RunResult r = runProgram({child(), "sleep", "60000"}, 100ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(r.exitCode, 0);
}

TEST(Process, OutputsNotAskedForAndMissingProgram) {
    ProcessOptions quiet;
    quiet.pipeStdout = false;
    quiet.collectStderr = false;
    std::string err;
    auto p = Process::start({child(), "outerr", "o", "e", "4"}, quiet, &err);
    ASSERT_TRUE(p) << err;
    char buf[4];
    EXPECT_EQ(p->readStdout(buf, sizeof buf), 0u);
    int code = -1;
    ASSERT_TRUE(p->wait(10s, &code));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(p->stderrText(), "");

    err.clear();
    EXPECT_FALSE(Process::start({joinPath(exeDir(), "no-such-program-7420")}, {}, &err));
    EXPECT_NE(err, "");
    EXPECT_FALSE(Process::start({}, {}, &err));
    RunResult r = runProgram({joinPath(exeDir(), "no-such-program-7420")}, 1s);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.startError, "");
}

TEST(Process, DestroyingWhileTheChildRuns) {
    // The destructor must return at once (a hang fails the test by its time limit), and the
    // child's later output must land safely after the object is gone (checked by the sanitizers).
    std::string err;
    auto p = Process::start({child(), "sleep", "200", "late output"}, {}, &err);
    ASSERT_TRUE(p) << err;
    p.reset();
    std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace zc
