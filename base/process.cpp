#include "base/process.h"

#include <thread>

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

RunResult runProgram(const std::vector<std::string>& argv, Millis limit) {
    RunResult r;
    auto p = Process::start(argv, {}, &r.startError);
    if (!p) return r;
    r.started = true;
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        while (size_t n = p->readStdout(buf, sizeof buf)) out.append(buf, n);
    });
    int code = -1;
    if (!p->wait(limit, &code)) {
        r.timedOut = true;
        p->kill();
        p->wait(kForever, &code);
    }
    reader.join();
    r.exitCode = code;
    r.out = std::move(out);
    r.err = p->stderrText();
    return r;
}

}  // namespace zc
