// Short pieces of picture work (row conversions, JPEG strips, delta bands) run on a few
// long-lived threads, the oldest capture's pieces first. Two encode workers and the capture
// loop may all want the cores at once; serving the oldest capture first lets it finish first,
// so it is published instead of being overtaken and thrown away, and no more than four pieces
// ever run at once. The caller of a run works on the pieces too instead of sleeping until they
// are done.
//
// The pool has a thread per processor (at most four) even though the caller helps, and a run
// wakes as many of them as it has pieces for: a caller that wakes one helper often finds it
// woken onto its own core, where the helper takes the core from the caller and the two run
// their pieces one after the other while the other core idles (seen on the 2-processor test
// machines for three runs in four). Of two helpers woken together one lands on the idle core,
// and with more pieces than runners it keeps taking them there.
#pragma once
#include <algorithm>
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
    // too, but only while its call is the oldest waiting one, and while another call waits as
    // well only when fewer pieces than the pool has threads are running: when pictures queue
    // up, a runner more than there are cores only time-slices them. No piece of any call starts
    // while runners() pieces are running, so an older capture keeps the cores. A single piece,
    // or a call made from a piece, runs on the calling thread. An exception thrown by a piece
    // is thrown again here once the others have finished.
    void run(uint64_t order, size_t n, const std::function<void(size_t)>& fn);

    unsigned threads() const { return unsigned(threads_.size()); }
    // How many pieces can run at once: the pool's threads and a caller, at most four.
    unsigned runners() const { return std::min(threads() + 1, 4u); }
    // Pieces handed in and not yet started.
    size_t waiting();

    // The host's: one thread per logical processor, at most four.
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
    size_t calls_ = 0;                   // calls of run() on the pool, not yet returned
    uint64_t arrivals_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zc
