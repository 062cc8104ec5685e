#include "host/picture/pool.h"

#include <algorithm>
#include <exception>

namespace zc {

namespace {
// Which pool, if any, the current thread belongs to. A plain pointer: nothing to destroy at
// thread exit.
thread_local const TaskPool* t_pool = nullptr;
}  // namespace

struct TaskPool::Group {
    const std::function<void(size_t)>* fn = nullptr;
    size_t n = 0, next = 0, finished = 0;
    std::exception_ptr error;
};

TaskPool::TaskPool(unsigned threads) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { loop(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::run(uint64_t order, size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    if (n == 1 || t_pool == this) {
        for (size_t i = 0; i < n; i++) fn(i);
        return;
    }
    Group g;
    g.fn = &fn;
    g.n = n;
    std::unique_lock<std::mutex> lk(m_);
    calls_++;
    const auto key = std::make_pair(order, arrivals_++);
    waiting_.emplace(key, &g);
    // The caller takes one piece itself; every other piece gets a thread woken for it.
    const size_t wake = std::min(n - 1, threads_.size());
    if (wake == threads_.size()) work_.notify_all();
    else for (size_t i = 0; i < wake; i++) work_.notify_one();
    // The caller is the runner beyond the pool's threads. It makes up for a helper woken onto
    // the caller's own core, but when other calls wait too the threads have work enough, and on
    // two cores a third runner only shared them: the picture path's throughput rose from 1.83
    // to 1.90 times one core's (medians of ten alternating runs) with callers holding back.
    auto room = [&] { return calls_ > 1 && threads_.size() >= 2 ? threads_.size() : size_t(runners()); };
    while (g.finished < g.n) {
        if (g.next < g.n && running_ < room() && waiting_.begin()->second == &g) runNext(lk, &g, key);
        else pieceDone_.wait(lk);
    }
    calls_--;
    lk.unlock();
    if (g.error) std::rethrow_exception(g.error);
}

void TaskPool::runNext(std::unique_lock<std::mutex>& lk, Group* g, std::pair<uint64_t, uint64_t> key) {
    const size_t i = g->next++;
    if (g->next == g->n) waiting_.erase(key);
    running_++;
    lk.unlock();
    std::exception_ptr err;
    // A run called from inside a piece runs in place, on whichever thread runs the piece.
    const TaskPool* outer = t_pool;
    t_pool = this;
    try {
        (*g->fn)(i);
    } catch (...) {
        err = std::current_exception();
    }
    t_pool = outer;
    lk.lock();
    if (err && !g->error) g->error = err;
    running_--;
    // A pool thread may be waiting for room when the pool has as many threads as runners.
    if (!waiting_.empty()) work_.notify_one();
    // The caller may return and destroy the group as soon as it sees the last piece done.
    ++g->finished;
    pieceDone_.notify_all();
}

void TaskPool::loop() {
    t_pool = this;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        work_.wait(lk, [&] { return stop_ || (!waiting_.empty() && running_ < runners()); });
        if (stop_) return;
        auto first = waiting_.begin();
        runNext(lk, first->second, first->first);
    }
}

size_t TaskPool::waiting() {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& [key, group] : waiting_) n += group->n - group->next;
    return n;
}

TaskPool& TaskPool::shared() {
    // Its threads live to the end of the process, like the workers that use them.
    static TaskPool* pool = new TaskPool(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return *pool;
}

}  // namespace zc
