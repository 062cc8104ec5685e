// Named tasks: a crash of one task becomes one log line and the rest of the host runs on.
#pragma once
#include <functional>
#include <string>
#include <thread>

namespace zc {

// Runs fn on the calling thread; an escaping exception is logged as
// "*** PANIC in <name>: <what>\n<stack trace>" and safe returns normally.
void safe(const std::string& name, const std::function<void()>& fn);
// Starts fn on a new detached thread under safe(name, ...).
void goSafe(const std::string& name, std::function<void()> fn);
// Starts fn on a new detached thread without the guard (tasks whose own code recovers).
void go(std::function<void()> fn);
// A stack trace of the calling thread where one can be had, else "".
std::string stackTrace();

}  // namespace zc
