// Short pieces of picture work (row conversions, JPEG strips, delta bands) run on a few
// long-lived threads, the oldest capture's pieces first. Two encode workers and the capture
// loop may all want the cores at once; serving the oldest capture first lets it finish first,
// so it is published instead of being overtaken and thrown away, and the threads never
// outnumber the cores the way one thread per piece would. The caller of a run works on the
// pieces too instead of sleeping until they are done: one fewer thread to wake per run, and
// the pool keeps one thread fewer than the processors it may use.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zc {

class TaskPool {
public:
    explicit TaskPool(unsigned threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs fn(0) .. fn(n - 1) and returns when all of them have finished. Pieces of calls with
    // a lower `order` (the capture's sequence number) are started before those of higher ones;
    // equal orders go first come, first served. The calling thread runs pieces of its own call
    // too, but only while its call is the oldest waiting one and fewer than runners() pieces
    // of any call are running: an older capture keeps the cores, and no more than runners()
    // pieces of one call ever run at once. A single piece, or a call made from a piece, runs
    // on the calling thread. An exception thrown by a piece is thrown again here once the
    // others have finished.
    void run(uint64_t order, size_t n, const std::function<void(size_t)>& fn);

    unsigned threads() const { return unsigned(threads_.size()); }
    // How many pieces of one call can run at once: the pool's threads and the caller.
    unsigned runners() const { return threads() + 1; }
    // Pieces handed in and not yet started.
    size_t waiting();

    // The host's: with the caller, one runner per logical processor, at most four (and at
    // least one thread of its own).
    static TaskPool& shared();

private:
    struct Group;
    void loop();
    // Takes the next piece of `g` (filed under `key` while it has pieces left) and runs it;
    // `lk` holds m_ on entry and on return.
    void runNext(std::unique_lock<std::mutex>& lk, Group* g, std::pair<uint64_t, uint64_t> key);

    std::mutex m_;
    std::condition_variable work_;
    std::condition_variable pieceDone_;  // callers wait here for their call or for room to help
    size_t running_ = 0;                 // pieces started and not finished
    std::map<std::pair<uint64_t, uint64_t>, Group*> waiting_;  // (order, arrival) -> pieces not started
    uint64_t arrivals_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zc
