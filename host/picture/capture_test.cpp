#include "host/picture/capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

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
        stop = true;
        if (loop.joinable()) loop.join();
        HostState.reset();
        videoViewers = deltaViewers = pictureViewers = 0;
    }
    void viewers(int32_t video, int32_t delta, int32_t picture) {
        videoViewers = video;
        deltaViewers = delta;
        pictureViewers = picture;
        HostState.clients = video + delta + picture;
    }
    void run(Grabber& g) {
        loop = std::thread([this, &g] { captureLoop(g, CaptureOutputs{queue, out, latest}, &stop); });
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
    std::thread loop;
};

TEST_F(CaptureLoop, PictureViewerGetsFramesAtTheWidthLimit) {
    viewers(0, 0, 1);
    TestScreen screen(640, 360, true);
    run(screen);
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
        TestScreen screen(1280, 720, true);
        stop = false;
        run(screen);
        ASSERT_TRUE(eventually([&] { return preview() != nullptr; }));
        auto p = preview();
        EXPECT_EQ(jpegWidth(p->data(), p->size()), 960);
        stop = true;
        loop.join();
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
    TestScreen screen(640, 360, true, 3);
    run(screen);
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

TEST_F(CaptureLoop, UnchangedScreenIsNotSentAgainAtOnce) {
    viewers(0, 1, 0);
    TestScreen screen(64, 64, false);
    run(screen);
    ASSERT_TRUE(eventually([&] { return latest.get().frame != nullptr; }));
    // Thirty frames a second of the same picture: the next one is the once-a-second refresh.
    auto sig = latest.get().signal;
    EXPECT_FALSE(sig->waitFor(std::chrono::milliseconds(500)));
    EXPECT_TRUE(sig->waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(latest.get().frame->seq, 2u);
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
