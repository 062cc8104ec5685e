#include "host/picture/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

// Holds the pool's only thread until `release`; the gate's own caller is left waiting for it,
// not running anything.
struct Gate {
    TaskPool& pool;
    std::atomic<bool> release{false}, threadHeld{false};
    std::thread t;
    explicit Gate(TaskPool& p) : pool(p) {
        t = std::thread([this] {
            const auto caller = std::this_thread::get_id();
            pool.run(5, 2, [this, caller](size_t) {
                if (std::this_thread::get_id() == caller) {
                    // Keeps the caller from taking the other piece too.
                    while (!threadHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return;
                }
                threadHeld = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
        waitUntil([this] { return threadHeld.load(); });
    }
    ~Gate() {
        release = true;
        t.join();
    }
};

TEST(TaskPool, OlderOrderStartsFirstAndCallersHelpOnlyWithRoom) {
    TaskPool pool(1);  // two runners: its thread and one caller
    std::atomic<bool> callersGo{false};
    std::mutex m;
    std::string trace;
    // Pieces a caller runs itself wait until the end and leave no trace; the pool thread's
    // pieces write their letter when they start.
    auto call = [&](uint64_t order, char c) {
        return std::thread([&, order, c] {
            const auto caller = std::this_thread::get_id();
            pool.run(order, 3, [&, caller, c](size_t) {
                if (std::this_thread::get_id() == caller) {
                    while (!callersGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return;
                }
                std::lock_guard<std::mutex> g(m);
                trace += c;
            });
        });
    };
    auto count = [&](char c) {
        std::lock_guard<std::mutex> g(m);
        return std::count(trace.begin(), trace.end(), c);
    };
    std::thread newer, older;
    {
        Gate gate(pool);
        // One runner is free: the newer call's caller takes a piece of its own.
        newer = call(9, 'n');
        waitUntil([&] { return pool.waiting() == 2; });
        // Both runners are busy: the older call's caller must leave all its pieces waiting.
        older = call(3, 'o');
        waitUntil([&] { return pool.waiting() == 5; });
    }  // the pool thread is free now and finds both calls' pieces waiting
    // The newer caller is held in its piece, so the pool thread runs both of its others, and
    // every older piece it runs comes first.
    waitUntil([&] { return count('n') == 2; });
    callersGo = true;
    newer.join();
    older.join();
    const auto olds = count('o');
    EXPECT_GE(olds, 2);
    EXPECT_EQ(trace, std::string(size_t(olds), 'o') + "nn");
}

TEST(TaskPool, CallerRunsItsPiecesWhileThePoolIsBusy) {
    TaskPool pool(1);
    EXPECT_EQ(pool.runners(), 2u);
    Gate gate(pool);
    const auto me = std::this_thread::get_id();
    std::atomic<int> onCaller{0};
    pool.run(7, 5, [&](size_t) { onCaller += std::this_thread::get_id() == me; });
    EXPECT_EQ(onCaller.load(), 5);
}

// With a thread per processor the caller would make one runner too many: never more than four
// pieces at once, whoever runs them, with two callers at once too.
TEST(TaskPool, NeverMoreThanFourPiecesAtOnce) {
    TaskPool pool(4);
    EXPECT_EQ(pool.runners(), 4u);
    std::atomic<int> now{0}, most{0}, ran{0};
    auto piece = [&](size_t) {
        const int n = ++now;
        int m = most;
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --now;
        ++ran;
    };
    std::thread other([&] { pool.run(2, 8, piece); });
    pool.run(1, 8, piece);
    other.join();
    EXPECT_EQ(ran.load(), 16);
    EXPECT_LE(most.load(), 4);
    EXPECT_GE(most.load(), 3);  // the pieces did run side by side
}

// While another call waits, a caller does not add a runner beyond the pool's threads: the
// older call's caller leaves its pieces to the pool thread that is free.
TEST(TaskPool, CallerHoldsBackWhileAnotherCallWaits) {
    TaskPool pool(2);  // three runners
    std::atomic<bool> olderDone{false};
    std::atomic<int> newerRunning{0};
    // A newer call whose two pieces (its caller's and one pool thread's) hold until the older
    // call is done.
    std::thread newer([&] {
        pool.run(9, 2, [&](size_t) {
            newerRunning++;
            while (!olderDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    waitUntil([&] { return newerRunning == 2; });
    const auto me = std::this_thread::get_id();
    std::atomic<int> onCaller{0};
    pool.run(1, 3, [&](size_t) { onCaller += std::this_thread::get_id() == me; });
    olderDone = true;
    newer.join();
    EXPECT_EQ(onCaller.load(), 0);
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
