#include <algorithm>
#include <array>
#include <atomic>

#include "host/core/platform.h"

namespace zc {

namespace {
constexpr size_t kMaxHooks = 8;
std::array<std::atomic<void (*)()>, kMaxHooks> hooks{};
std::atomic<size_t> hookCount{0};
std::atomic<bool> ran{false};
}  // namespace

bool atHostExit(void (*fn)()) {
    const size_t i = hookCount.fetch_add(1);
    if (i >= kMaxHooks) return false;
    hooks[i].store(fn);
    return true;
}

void runExitHooks() {
    if (ran.exchange(true)) return;  // a second way of ending while the first runs them
    const size_t n = std::min(hookCount.load(), kMaxHooks);
    for (size_t i = n; i-- > 0;)
        if (auto fn = hooks[i].load()) fn();
}

}  // namespace zc
