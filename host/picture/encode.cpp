#include "host/picture/encode.h"

#include <algorithm>
#include <chrono>

#include "host/picture/pool.h"
#include "host/picture/trace.h"

namespace zc {

std::atomic<uint64_t> framesPublished{0};
std::atomic<PictureTraceSink*> pictureTraceSink{nullptr};

EncodeQueue& encodeQueue() {
    static EncodeQueue q(1);
    return q;
}

PictureOutput& pictureOutput() {
    static PictureOutput out(pictureHub(), HostState, framesPublished);
    return out;
}

bool PictureOutput::accept(uint64_t seq, SharedBytes jpeg, bool idle) {
    std::lock_guard<std::mutex> g(m_);
    if (seq <= last_) {
        traceMark(seq, PictureStage::Published, 1);
        return false;
    }
    last_ = seq;
    {
        std::lock_guard<std::mutex> sg(state_.lock);
        state_.lastPicture = jpeg;
    }
    if (!idle) {
        hub_.pub(frameMessage('F', jpeg->data(), jpeg->size()));
        state_.sentBytes += int64_t(jpeg->size());
        frames_ += 1;
    }
    traceMark(seq, PictureStage::Published);
    return true;
}

uint64_t PictureOutput::lastEncodedSeq() const {
    std::lock_guard<std::mutex> g(m_);
    return last_;
}

void encodeJob(const EncJob& job, YccPicture& ycc, PictureOutput& out) {
    // Both steps run on the picture task pool, oldest capture first: a job taken later than
    // another worker's does not overtake it and get that one thrown away as late.
    traceMark(job.seq, PictureStage::ConvStart);
    toYCbCrInto(*job.img, job.maxw, ycc, rowTaskCount(), job.seq);
    traceMark(job.seq, PictureStage::ConvEnd);
    Bytes jpeg = encodeInStrips(viewOf(ycc), job.q, stripRows(ycc.width, ycc.height, TaskPool::shared().threads()),
                                job.seq);
    traceMark(job.seq, PictureStage::Joined);
    if (jpeg.empty()) return;
    out.accept(job.seq, std::make_shared<const Bytes>(std::move(jpeg)), job.idle);
}

void encodeWorker(EncodeQueue& q, PictureOutput& out, const std::atomic<bool>* stop) {
    YccPicture ycc;  // this worker's, reused while the size stays the same
    while (!stop || !*stop) {
        if (auto job = q.pollFor(std::chrono::milliseconds(200))) encodeJob(*job, ycc, out);
    }
}

unsigned encodeWorkerCount(unsigned processors) { return std::clamp(processors / 2, 2u, 4u); }

}  // namespace zc
