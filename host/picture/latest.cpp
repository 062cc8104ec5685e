#include "host/picture/latest.h"

namespace zc {

void LatestFrame::publish(ShotPtr f) {
    std::shared_ptr<DoneSignal> old;
    {
        std::lock_guard<std::mutex> g(m_);
        frame_ = std::move(f);
        old = std::exchange(signal_, std::make_shared<DoneSignal>());
    }
    old->close();
}

Latest LatestFrame::get() const {
    std::lock_guard<std::mutex> g(m_);
    return Latest{frame_, signal_};
}

LatestFrame& latestFrame() {
    static LatestFrame f;
    return f;
}

}  // namespace zc
