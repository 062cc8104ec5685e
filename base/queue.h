// Bounded queues that never make a producer wait, and a wake-up that one consumer can share
// between several queues (a viewer's send loop waits on one Wake for all its queues).
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zc {

// A level-triggered signal: notify() sets it, wait() returns once it is set and clears it.
class Wake {
public:
    void notify() {
        { std::lock_guard<std::mutex> g(m_); set_ = true; }
        cv_.notify_all();
    }
    // Returns true when woken, false when `limit` passed first.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<std::mutex> g(m_);
        bool ok = cv_.wait_for(g, limit, [&] { return set_; });
        set_ = false;
        return ok;
    }
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return set_; });
        set_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity, Wake* wake = nullptr) : cap_(capacity ? capacity : 1), wake_(wake) {}

    // Adds the item if there is room; false (item not added) when full.
    bool offer(T v) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (q_.size() >= cap_) return false;
            q_.push_back(std::move(v));
        }
        signal();
        return true;
    }
    // Adds the item, dropping the oldest first when full; returns the number dropped (0 or 1).
    int offerDropOldest(T v) {
        int dropped = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            if (q_.size() >= cap_) { q_.pop_front(); dropped = 1; }
            q_.push_back(std::move(v));
        }
        signal();
        return dropped;
    }
    std::optional<T> poll() {
        std::lock_guard<std::mutex> g(m_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits on this queue's own condition (for single-queue consumers without a shared Wake).
    template <class Rep, class Period>
    std::optional<T> pollFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, limit, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits, without a limit, until there is an item, and takes it.
    T take() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty(); });
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    size_t size() const { std::lock_guard<std::mutex> g(m_); return q_.size(); }
    size_t capacity() const { return cap_; }
    void clear() { std::lock_guard<std::mutex> g(m_); q_.clear(); }

private:
    void signal() {
        cv_.notify_one();
        if (wake_) wake_->notify();
    }
    const size_t cap_;
    Wake* wake_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

}  // namespace zc

namespace zc {

// A one-shot signal that stays set once closed (a viewer's done signal). Optionally pokes a
// Wake so a consumer waiting on several sources notices it.
class DoneSignal {
public:
    void close() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_) return;
            closed_ = true;
        }
        cv_.notify_all();
        std::lock_guard<std::mutex> g(m_);
        for (Wake* w : wakes_) w->notify();
    }
    bool closed() const { std::lock_guard<std::mutex> g(m_); return closed_; }
    // True when closed (now or within `limit`).
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return closed_; });
    }
    // Registering for the close is no change to the signal: a task holding it read-only may.
    void addWake(Wake* w) const {
        std::lock_guard<std::mutex> g(m_);
        wakes_.push_back(w);
        if (closed_) w->notify();
    }
    // Once this returns, closing no longer touches `w`: a wake that goes before the signal does
    // is taken off first.
    void removeWake(Wake* w) const {
        std::lock_guard<std::mutex> g(m_);
        wakes_.erase(std::remove(wakes_.begin(), wakes_.end(), w), wakes_.end());
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool closed_ = false;
    mutable std::vector<Wake*> wakes_;
};

}  // namespace zc
