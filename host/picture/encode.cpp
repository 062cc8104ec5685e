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
    SharedBytes frame = idle ? nullptr : frameMessage('F', jpeg->data(), jpeg->size());
    return publish(seq, std::move(jpeg), std::move(frame));
}

bool PictureOutput::acceptFrame(uint64_t seq, SharedBytes frame, bool refined) {
    return publish(seq, nullptr, std::move(frame), refined);
}

bool PictureOutput::publish(uint64_t seq, SharedBytes jpeg, SharedBytes frame, bool refined) {
    std::lock_guard<std::mutex> g(m_);
    // A refined picture is a sharper copy of the capture last accepted, and may follow it.
    if (seq < last_ || (seq == last_ && !refined)) {
        traceMark(seq, PictureStage::Published, 1);
        return false;
    }
    last_ = seq;
    if (frame) {
        hub_.pub(frame);
        traceMark(seq, PictureStage::Published);
        state_.sentBytes += int64_t(frame->size() - 5);
        if (refined) {
            state_.refinedPictures += 1;
            state_.refinedBytes += int64_t(frame->size() - 5);
        }
        frames_ += 1;
        // The preview's copy of the picture is made once the viewers already have theirs;
        // still under the sequence lock, so the preview too only ever moves forward.
        if (!jpeg) jpeg = std::make_shared<const Bytes>(frame->begin() + 5, frame->end());
    }
    std::lock_guard<std::mutex> sg(state_.lock);
    state_.lastPicture = std::move(jpeg);
    if (!frame) traceMark(seq, PictureStage::Published);
    return true;
}

uint64_t PictureOutput::lastEncodedSeq() const {
    std::lock_guard<std::mutex> g(m_);
    return last_;
}

void encodeJob(const EncJob& job, YccPicture& ycc, PictureOutput& out) {
    traceMark(job.seq, PictureStage::JobTaken);
    const auto [w, h] = outputSize(job.img->width, job.img->height, job.maxw);
    const int32_t rows = stripRows(w, h, TaskPool::shared().threads());
    // A picture for the viewers is encoded straight into its 'F' message.
    const size_t head = job.idle ? 0 : 5;
    Bytes bytes;
    // Strips run on the picture task pool, oldest capture first: a job taken later than
    // another worker's does not overtake it and get that one thrown away as late.
    if (job.reuse) {
        const RowConverter conv(*job.img, job.maxw, ycc);
        WholePictureReuse& reuse = *job.reuse;
        const int32_t srcH = job.img->height;
        const auto changed = [&, h = h](uint64_t other) {
            return damagedBands(reuse.damage.between(other, job.seq), srcH, h, kCachedStripRows);
        };
        const uint64_t source = (uint64_t(uint32_t(job.img->width)) << 32) | uint32_t(srcH);
        bytes = reuse.strips
                    .encode(viewOf(ycc), job.q, job.seq, source, changed,
                            [&](int32_t y0, int32_t y1) { conv.rows(y0, y1); }, head)
                    .bytes;
    } else if (rows > 0) {
        // Each strip converts its own rows and encodes them at once: no wait for the whole
        // conversion before the first encode, and the rows are still in the core's cache.
        const RowConverter conv(*job.img, job.maxw, ycc);
        bytes = encodeInStrips(viewOf(ycc), job.q, rows, job.seq, [&](int32_t y0, int32_t y1) { conv.rows(y0, y1); },
                               head);
    } else {
        traceMark(job.seq, PictureStage::ConvStart);
        toYCbCrInto(*job.img, job.maxw, ycc, rowTaskCount(), job.seq);
        traceMark(job.seq, PictureStage::ConvEnd);
        bytes = encodeInStrips(viewOf(ycc), job.q, 0, job.seq, {}, head);
    }
    traceMark(job.seq, PictureStage::Joined);
    // A picture the encoder could not make (an empty one) is dropped.
    if (bytes.size() <= head) return;
    if (job.idle) {
        out.accept(job.seq, std::make_shared<const Bytes>(std::move(bytes)), true);
        return;
    }
    bytes[0] = 'F';
    const uint32_t n = uint32_t(bytes.size() - head);
    bytes[1] = uint8_t(n >> 24);
    bytes[2] = uint8_t(n >> 16);
    bytes[3] = uint8_t(n >> 8);
    bytes[4] = uint8_t(n);
    out.acceptFrame(job.seq, std::make_shared<const Bytes>(std::move(bytes)), job.refined);
}

void encodeWorker(EncodeQueue& q, PictureOutput& out, const std::atomic<bool>* stop) {
    YccPicture ycc;  // this worker's, reused while the size stays the same
    if (!stop) {
        // An idle host's workers sleep until a job comes.
        for (;;) encodeJob(q.take(), ycc, out);
    }
    while (!*stop) {
        if (auto job = q.pollFor(std::chrono::milliseconds(200))) encodeJob(*job, ycc, out);
    }
}

unsigned encodeWorkerCount(unsigned processors) { return std::clamp(processors / 2, 2u, 4u); }

}  // namespace zc
