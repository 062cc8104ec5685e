#include "host/picture/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace zc {
namespace {

void waitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cond());
}

TEST(TaskPool, RunsEveryPieceOnceAndReturnsWhenAllAreDone) {
    TaskPool pool(3);
    std::vector<std::atomic<int>> hits(200);
    std::atomic<int> finished{0};
    pool.run(1, hits.size(), [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        hits[i]++;
        finished++;
    });
    EXPECT_EQ(finished.load(), 200);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(TaskPool, OlderOrderStartsFirstAcrossCallers) {
    TaskPool pool(1);
    std::atomic<bool> release{false};
    std::mutex m;
    std::string trace;
    // Holds the only thread until both later calls are waiting.
    std::thread gate([&] {
        pool.run(5, 2, [&](size_t) { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    });
    waitUntil([&] { return pool.waiting() == 1; });
    auto record = [&](char c) { return [&, c](size_t) { std::lock_guard<std::mutex> g(m); trace += c; }; };
    std::thread newer([&] { pool.run(9, 3, record('n')); });
    waitUntil([&] { return pool.waiting() == 4; });
    std::thread older([&] { pool.run(3, 3, record('o')); });
    waitUntil([&] { return pool.waiting() == 7; });
    release = true;
    gate.join();
    newer.join();
    older.join();
    EXPECT_EQ(trace, "ooonnn");
}

TEST(TaskPool, PieceErrorReachesTheCallerAfterTheRest) {
    TaskPool pool(2);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(1, 8,
                          [&](size_t i) {
                              ran++;
                              if (i == 3) throw std::runtime_error("piece 3");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);
}

TEST(TaskPool, CallFromAPieceRunsInPlace) {
    TaskPool pool(1);
    std::atomic<int> inner{0};
    pool.run(1, 2, [&](size_t) { pool.run(1, 4, [&](size_t) { inner++; }); });
    EXPECT_EQ(inner.load(), 8);
}

}  // namespace
}  // namespace zc
