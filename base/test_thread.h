// A test's helper thread that cannot outlive the test's locals: leaving the scope, also through
// a failed assertion, runs the stop action and joins. Declare it after everything it uses.
#pragma once
#include <functional>
#include <thread>
#include <utility>

namespace zc::test {

class ScopedThread {
public:
    template <class F>
    explicit ScopedThread(F body, std::function<void()> stop = {}) : stop_(std::move(stop)), t_(std::move(body)) {}
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    ~ScopedThread() { join(); }
    // Stops (when a stop action was given) and waits for the thread; later calls do nothing.
    void join() {
        if (!t_.joinable()) return;
        if (stop_) stop_();
        t_.join();
    }

private:
    std::function<void()> stop_;
    std::thread t_;
};

}  // namespace zc::test
