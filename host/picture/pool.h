// Short pieces of picture work (row conversions, JPEG strips, delta bands) run on a few
// long-lived threads, the oldest capture's pieces first. Two encode workers and the capture
// loop may all want the cores at once; serving the oldest capture first lets it finish first,
// so it is published instead of being overtaken and thrown away, and the threads never
// outnumber the cores the way one thread per piece would.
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
    // equal orders go first come, first served. A single piece, or a call made from one of the
    // pool's own threads, runs on the calling thread. An exception thrown by a piece is thrown
    // again here once the others have finished.
    void run(uint64_t order, size_t n, const std::function<void(size_t)>& fn);

    unsigned threads() const { return unsigned(threads_.size()); }
    // Pieces handed in and not yet started.
    size_t waiting();

    // The host's: one thread per logical processor, at most four.
    static TaskPool& shared();

private:
    struct Group;
    void loop();

    std::mutex m_;
    std::condition_variable work_;
    std::map<std::pair<uint64_t, uint64_t>, Group*> waiting_;  // (order, arrival) -> pieces not started
    uint64_t arrivals_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zc
