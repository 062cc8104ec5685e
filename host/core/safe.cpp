#include "host/core/safe.h"

#include <exception>

#include "host/core/log.h"

namespace zc {

void safe(const std::string& name, const std::function<void()>& fn) {
    std::string what;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    logf("*** PANIC in {}: {}\n{}", name, what, stackTrace());
}

void goSafe(const std::string& name, std::function<void()> fn) {
    std::thread([name, fn = std::move(fn)] { safe(name, fn); }).detach();
}

void go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace zc
