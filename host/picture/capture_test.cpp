#include "host/picture/capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <functional>
#include <thread>
#include <utility>

#include "host/core/state.h"
#include "host/link/hub.h"

namespace zc {
namespace {

// A screen whose content changes on every grab when `changing`, after `failFirst` failures.
class TestScreen : public Grabber {
public:
    TestScreen(int32_t w, int32_t h, bool changing, int failFirst = 0)
        : w_(w), h_(h), changing_(changing), fails_(failFirst) {}
    Grab grab(int64_t) override {
        if (fails_ > 0) {
            fails_--;
            return Grab{nullptr, "method 3: black picture"};
        }
        auto p = std::make_shared<RgbaPicture>(RgbaPicture{w_, h_, Bytes(size_t(w_) * h_ * 4, 200)});
        if (changing_) p->px[size_t(n_++ % (w_ * h_)) * 4] = 0;
        return Grab{p, {}};
    }

private:
    int32_t w_, h_;
    bool changing_;
    int fails_;
    int n_ = 0;
};

int jpegWidth(const uint8_t* p, size_t n) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, s = 0, c = 0;
    tjDecompressHeader3(t, p, (unsigned long)n, &w, &h, &s, &c);
    tjDestroy(t);
    return w;
}

class CaptureLoop : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings = Settings{0, 60, 320, 30, false};
    }
    void TearDown() override {
        stopLoop();
        HostState.reset();
        videoViewers = deltaViewers = pictureViewers = 0;
    }
    void viewers(int32_t video, int32_t delta, int32_t picture) {
        videoViewers = video;
        deltaViewers = delta;
        pictureViewers = picture;
        HostState.clients = video + delta + picture;
    }
    // The fixture owns the grabber, so the loop that calls it is always stopped before it goes.
    void run(std::unique_ptr<Grabber> g) {
        stopLoop();
        screen = std::move(g);
        stop = false;
        loop = std::thread([this] { captureLoop(*screen, CaptureOutputs{queue, out, latest}, &stop); });
    }
    void stopLoop() {
        stop = true;
        if (loop.joinable()) loop.join();
    }
    // Waits until `cond` holds, giving the loop a generous while.
    template <class F>
    bool eventually(F cond) {
        for (int i = 0; i < 400; i++) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    SharedBytes preview() {
        std::lock_guard<std::mutex> g(results.lock);
        return results.lastPicture;
    }

    Hub hub{2};
    MsgQueuePtr viewer = hub.sub();
    HostStateRecord results;
    std::atomic<uint64_t> frames{0};
    PictureOutput out{hub, results, frames};
    EncodeQueue queue{1};
    LatestFrame latest;
    std::atomic<bool> stop{false};
    std::unique_ptr<Grabber> screen;  // outlives the loop: declared before it, and joined in TearDown
    std::thread loop;
};

TEST_F(CaptureLoop, PictureViewerGetsFramesAtTheWidthLimit) {
    viewers(0, 0, 1);
    run(std::make_unique<TestScreen>(640, 360, true));
    std::vector<SharedBytes> got;
    ASSERT_TRUE(eventually([&] {
        while (auto m = viewer->poll()) got.push_back(*m);
        return got.size() >= 3;
    }));
    for (const auto& m : got) {
        ASSERT_EQ((*m)[0], 'F');
        EXPECT_EQ(jpegWidth(m->data() + 5, m->size() - 5), 320);
    }
    EXPECT_FALSE(latest.get().frame);
}

TEST_F(CaptureLoop, WithoutViewersOnlyThePreviewIsKeptFresh) {
    for (auto mix : {std::array<int32_t, 3>{0, 0, 0}, std::array<int32_t, 3>{1, 0, 0}}) {
        viewers(mix[0], mix[1], mix[2]);
        run(std::make_unique<TestScreen>(1280, 720, true));
        ASSERT_TRUE(eventually([&] { return preview() != nullptr; }));
        auto p = preview();
        EXPECT_EQ(jpegWidth(p->data(), p->size()), 960);
        stopLoop();
        EXPECT_EQ(viewer->size(), 0u);
        EXPECT_EQ(results.sentBytes, 0);
        EXPECT_EQ(frames, 0u);
        EXPECT_FALSE(latest.get().frame);
        std::lock_guard<std::mutex> g(results.lock);
        results.lastPicture.reset();
    }
}

TEST_F(CaptureLoop, DeltaViewerGetsConvertedFramesNumberedFromOne) {
    viewers(0, 1, 0);
    run(std::make_unique<TestScreen>(640, 360, true, 3));
    ASSERT_TRUE(eventually([&] { return latest.get().frame != nullptr; }));
    ShotPtr f = latest.get().frame;
    EXPECT_EQ(f->seq, 1u);  // the failed grabs took no number
    EXPECT_EQ(f->q, 60);
    EXPECT_EQ(f->ycc->width, 320);
    EXPECT_EQ(f->ycc->height, 180);
    ASSERT_TRUE(eventually([&] { return latest.get().frame->seq >= 3; }));
    // The preview still comes along, as a small idle picture; nothing goes to picture viewers.
    ASSERT_TRUE(eventually([&] { return preview() != nullptr; }));
    EXPECT_EQ(viewer->size(), 0u);
}

// The capture loop on a scripted clock: sleeps pass at once, and the encode worker runs only
// during the loop's sleeps, so both offers of a cycle meet the one slot before any worker has
// looked at it (a loaded machine's worst case, here on every cycle).
enum class Change { everyCapture, oncePerSecond, never };

class ScriptedClock : public LoopClock {
public:
    std::function<void()> afterSleep;
    MonoTime now() override { return t_; }
    void sleepFor(std::chrono::nanoseconds d) override {
        t_ += d;
        if (afterSleep) afterSleep();
    }

private:
    MonoTime t_ = MonoTime{} + std::chrono::hours(1);
};

// A small screen whose sampled first pixel follows the change pattern.
class ScriptedScreen : public Grabber {
public:
    ScriptedScreen(Change c, LoopClock& clock) : change_(c), clock_(clock), start_(clock.now()) {}
    Grab grab(int64_t) override {
        auto p = std::make_shared<RgbaPicture>(RgbaPicture{64, 32, Bytes(64 * 32 * 4, 90)});
        uint64_t v = 0;
        if (change_ == Change::everyCapture) v = grabs_;
        if (change_ == Change::oncePerSecond)
            v = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count());
        grabs_++;
        p->px[0] = uint8_t(v);
        p->px[1] = uint8_t(v >> 8);
        return Grab{p, {}};
    }

private:
    Change change_;
    LoopClock& clock_;
    MonoTime start_;
    uint64_t grabs_ = 0;
};

TEST(CaptureMix, JobsFollowTheViewerMixAndTheChangePattern) {
    // 20 frames a second for 10 s: 200 cycles, 50 ms apart. Used captures: every one (200);
    // the first and each change at a whole second (10); the first and a refresh whenever more
    // than 1 s passed, every 21st cycle (10). Delta viewers alone get a preview job when more
    // than 500 ms passed since the last: every 11th cycle on a changing screen (18), every used
    // capture but the first otherwise (9). Whole-picture viewers get one picture per used
    // capture, delta viewers or not, and their pictures are the preview.
    struct Case {
        const char* name;
        int32_t delta, picture;
        Change change;
        int full, preview;
        uint64_t published;
    } cases[] = {
        {"pictures, every capture", 0, 1, Change::everyCapture, 200, 0, 0},
        {"pictures, once a second", 0, 2, Change::oncePerSecond, 10, 0, 0},
        {"pictures, no change", 0, 1, Change::never, 10, 0, 0},
        {"deltas, every capture", 1, 0, Change::everyCapture, 0, 18, 200},
        {"deltas, once a second", 2, 0, Change::oncePerSecond, 0, 9, 10},
        {"deltas, no change", 1, 0, Change::never, 0, 9, 10},
        {"both, every capture", 1, 1, Change::everyCapture, 200, 0, 200},
        {"both, once a second", 2, 8, Change::oncePerSecond, 10, 0, 10},
        {"both, no change", 1, 1, Change::never, 10, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{0, 60, 32, 20, false};
        }
        deltaViewers = c.delta;
        pictureViewers = c.picture;
        HostState.clients = c.delta + c.picture;

        Hub hub{2};
        MsgQueuePtr viewer = hub.sub();
        HostStateRecord results;
        std::atomic<uint64_t> frames{0};
        PictureOutput out{hub, results, frames};
        EncodeQueue queue{1};
        LatestFrame latest;
        std::atomic<bool> stop{false};
        ScriptedClock clock;
        const MonoTime end = clock.now() + std::chrono::seconds(10);
        int full = 0, preview = 0, pictures = 0, previewWidth = 0;
        YccPicture ycc;
        clock.afterSleep = [&] {
            while (auto job = queue.poll()) {
                (job->idle ? preview : full)++;
                encodeJob(*job, ycc, out);
            }
            while (auto m = viewer->poll()) pictures += (**m)[0] == 'F';
            if (SharedBytes p = [&] {
                    std::lock_guard<std::mutex> g(results.lock);
                    return std::exchange(results.lastPicture, nullptr);
                }())
                previewWidth = jpegWidth(p->data(), p->size());
            if (clock.now() >= end) stop = true;
        };
        ScriptedScreen screen(c.change, clock);
        captureCycles(screen, CaptureOutputs{queue, out, latest}, clock, &stop);

        EXPECT_EQ(full, c.full);
        EXPECT_EQ(preview, c.preview);
        EXPECT_EQ(pictures, c.full);
        EXPECT_EQ(frames, uint64_t(c.full));
        // The preview is the viewers' picture (32 px wide here) when there are whole-picture
        // viewers, else the small idle one (64 px: no wider than the screen).
        EXPECT_EQ(previewWidth, c.picture ? 32 : 64);
        ShotPtr last = latest.get().frame;
        EXPECT_EQ(last ? last->seq : 0, c.published);
    }
    HostState.reset();
    deltaViewers = pictureViewers = 0;
}

TEST(CaptureRules, Hash) {
    Bytes a(4000, 7);
    Bytes b = a;
    b[388 * 3 + 1] = 8;  // a sampled green byte
    Bytes c = a;
    c[388 * 3 + 3] = 8;  // the alpha byte of a sampled pixel
    Bytes d = a;
    d[392] = 8;  // a pixel between samples
    EXPECT_NE(changeHash(a), changeHash(b));
    EXPECT_EQ(changeHash(a), changeHash(c));
    EXPECT_EQ(changeHash(a), changeHash(d));
    EXPECT_EQ(changeHash(Bytes{}), 1469598103934665603ull);
}

TEST(CaptureRules, IdleAndPacing) {
    struct Case {
        int32_t clients, video, delta, picture;
        bool idle;
    } cases[] = {{0, 0, 0, 0, true},  {1, 1, 0, 0, true},  {2, 1, 1, 0, false},
                 {1, 0, 0, 1, false}, {1, 0, 1, 0, false}, {0, 0, 1, 0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(idleCycle(c.clients, c.video, c.delta, c.picture), c.idle) << c.clients << c.video << c.delta << c.picture;
    EXPECT_EQ(framePeriod(3), std::chrono::milliseconds(200));
    EXPECT_EQ(framePeriod(60), std::chrono::nanoseconds(16666666));
    EXPECT_EQ(framePeriod(-1), std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zc
