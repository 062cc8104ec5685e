#include "base/process.h"

#include <thread>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "base/process_sys.h"

namespace zc {

void ErrSink::add(const char* p, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    text_.append(p, n);
    if (text_.size() > kKeep) text_.erase(0, text_.size() - kKeep);
}

void ErrSink::finish() {
    {
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
    }
    cv_.notify_all();
}

std::string ErrSink::text() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
}

bool ErrSink::waitDone(Millis limit) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return done_; });
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, const ProcessOptions& opt,
                                        std::string* err) {
    if (argv.empty()) {
        if (err) *err = "no program given";
        return nullptr;
    }
    return startOnSystem(argv, opt, err);
}

RunResult runProgram(const std::vector<std::string>& argv, Millis limit) {
    RunResult r;
    std::shared_ptr<Process> p = Process::start(argv, {}, &r.startError);
    if (!p) return r;
    r.started = true;
    // The reader owns what it reads: a grandchild (a daemon the program started) may keep the
    // pipe open long after the program ended, and then the reader is left behind on its own.
    struct Output {
        std::mutex m;
        std::condition_variable cv;
        std::string text;
        bool done = false;
    };
    auto out = std::make_shared<Output>();
    std::thread([p, out] {
        char buf[4096];
        while (size_t n = p->readStdout(buf, sizeof buf)) {
            std::lock_guard<std::mutex> g(out->m);
            out->text.append(buf, n);
        }
        std::lock_guard<std::mutex> g(out->m);
        out->done = true;
        out->cv.notify_all();
    }).detach();
    int code = -1;
    if (!p->wait(limit, &code)) {
        r.timedOut = true;
        p->kill();
        p->wait(kForever, &code);
    }
    {
        std::unique_lock<std::mutex> g(out->m);
        out->cv.wait_for(g, std::chrono::milliseconds(500), [&] { return out->done; });
        r.out = out->text;
    }
    r.exitCode = code;
    r.err = p->stderrText();
    return r;
}

}  // namespace zc
