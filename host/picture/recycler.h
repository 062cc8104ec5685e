// Big picture buffers handed out again once nothing holds them any more. A fresh buffer of a
// few megabytes for every capture is cleared and faulted in page by page: on a Windows heap
// every block that size is new memory from the system, which costs more than the capture's
// own copy. Buffers still held when the recycler is destroyed are freed by their last holder.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zc {

template <class T>
class Recycler {
public:
    // `keep`: how many released buffers wait for reuse; more would only hold memory.
    explicit Recycler(size_t keep = 4) : free_(std::make_shared<Free>()) { free_->keep = keep; }

    // A buffer nobody else holds (its old contents, or a new one); released back here.
    std::shared_ptr<T> take() {
        std::unique_ptr<T> p;
        {
            std::lock_guard<std::mutex> g(free_->m);
            if (!free_->items.empty()) {
                p = std::move(free_->items.back());
                free_->items.pop_back();
            }
        }
        if (!p) p = std::make_unique<T>();
        // The lock orders the last holder's reads before the next taker's writes.
        return std::shared_ptr<T>(p.release(), [free = free_](T* q) {
            std::unique_ptr<T> back(q);
            std::lock_guard<std::mutex> g(free->m);
            if (free->items.size() < free->keep) free->items.push_back(std::move(back));
        });
    }

private:
    struct Free {
        std::mutex m;
        size_t keep = 0;
        std::vector<std::unique_ptr<T>> items;
    };
    std::shared_ptr<Free> free_;
};

}  // namespace zc
