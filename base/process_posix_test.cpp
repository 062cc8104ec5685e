#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zc
