#include "host/picture/capture.h"

#include <gtest/gtest.h>

#include "host/picture/test_pictures.h"
#include <turbojpeg.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/link/reader.h"
#include "host/picture/delta.h"
#include "host/picture/loop_outputs_test.h"
#include "host/picture/trace.h"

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

class CaptureLoop : public ::testing::Test, protected LoopOutputs {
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
        loop = std::thread([this] { captureLoop(*screen, outputs(), &stop); });
    }
    void stopLoop() {
        stop = true;
        pace.wake.notify();  // a loop waiting for damage would otherwise see it at its safety grab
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
// looked at it (a loaded machine's worst case, here on every cycle). Scripted events run when
// the clock passes their time; a wait ends there when one of them pokes the wake it waits on.
enum class Change { everyCapture, oncePerSecond, never };

class ScriptedClock : public LoopClock {
public:
    std::function<void()> afterSleep;
    MonoTime now() override { return t_; }
    void sleepFor(std::chrono::nanoseconds d) override {
        const MonoTime until = t_ + d + lateBy;
        runEvents(until, nullptr);
        t_ = until;
        if (afterSleep) afterSleep();
    }
    bool waitFor(std::chrono::nanoseconds d, Wake& wake) override {
        const MonoTime until = t_ + d;
        const bool woken = taken(wake) || runEvents(until, &wake);
        if (!woken) t_ = until;
        if (afterSleep) afterSleep();
        return woken;
    }
    const MonoTime start = MonoTime{} + std::chrono::hours(1);
    // How much later than asked a sleep ends, as real sleeps do.
    std::chrono::nanoseconds lateBy{0};
    // Runs `f` once the clock reaches `start + at`; events are added in the order of their times.
    void at(std::chrono::nanoseconds at, std::function<void()> f) { events_.emplace_back(start + at, std::move(f)); }

private:
    static bool taken(Wake& w) { return w.waitFor(std::chrono::nanoseconds(0)); }
    // Runs the events due by `until`, the clock at each one's time; stops after one that pokes `wake`.
    bool runEvents(MonoTime until, Wake* wake) {
        while (!events_.empty() && events_.front().first <= until) {
            t_ = std::max(t_, events_.front().first);
            auto f = std::move(events_.front().second);
            events_.pop_front();
            f();
            if (wake && taken(*wake)) return true;
        }
        return false;
    }
    MonoTime t_ = start;
    std::deque<std::pair<MonoTime, std::function<void()>>> events_;
};

// The capture loop's outputs for a test on scripted time, with the host's settings
// (60 pictures a second, quality 60, 64 pixels wide) and viewer counts set for it, and both
// reset when it goes.
struct ScriptedRig : LoopOutputs {
    ScriptedRig(int32_t delta, int32_t picture) {
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{0, 60, 64, 60, false};
        }
        deltaViewers = delta;
        pictureViewers = picture;
        HostState.clients = delta + picture;
    }
    ~ScriptedRig() {
        HostState.reset();
        deltaViewers = pictureViewers = 0;
    }
    ScriptedClock clock;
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
    // 20 frames a second for 10 s: cycles 50 ms apart while the screen changes at least once a
    // second. Used captures: every one (200); the first and each change at a whole second (10).
    // Never changing, the screen is grabbed at 0, 0.05, ..., 1.0, then 100 and 200 ms apart
    // (1.1, 1.3, 1.5, ...); used are the first and a refresh at the first grab after more than
    // 1 s: 0, 1.1, 2.3, ..., 9.5 (9). Delta viewers alone get a preview job when more than
    // 500 ms passed since the last: every 11th cycle on a changing screen (18), every used
    // capture but the first otherwise (9 and 8). Whole-picture viewers get one picture per used
    // capture, delta viewers or not, and their pictures are the preview; and once the screen has
    // been still for the spell after a change, one refined picture (at 0.15 s after each whole
    // second, or once at 0.15 s), after which the refreshes of the still screen go refined too
    // (8 of them).
    struct Case {
        const char* name;
        int32_t delta, picture;
        Change change;
        int full, preview;
        uint64_t published;
        int64_t refined;
    } cases[] = {
        {"pictures, every capture", 0, 1, Change::everyCapture, 200, 0, 0, 0},
        {"pictures, once a second", 0, 2, Change::oncePerSecond, 20, 0, 0, 10},
        {"pictures, no change", 0, 1, Change::never, 10, 0, 0, 9},
        {"deltas, every capture", 1, 0, Change::everyCapture, 0, 18, 200, 0},
        {"deltas, once a second", 2, 0, Change::oncePerSecond, 0, 9, 10, 0},
        {"deltas, no change", 1, 0, Change::never, 0, 8, 9, 0},
        {"both, every capture", 1, 1, Change::everyCapture, 200, 0, 200, 0},
        {"both, once a second", 2, 8, Change::oncePerSecond, 20, 0, 10, 10},
        {"both, no change", 1, 1, Change::never, 10, 0, 9, 9},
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

        LoopOutputs o;
        auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = o;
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
        captureCycles(screen, o.outputs(), clock, &stop);

        EXPECT_EQ(full, c.full);
        EXPECT_EQ(preview, c.preview);
        EXPECT_EQ(pictures, c.full);
        EXPECT_EQ(frames, uint64_t(c.full));
        EXPECT_EQ(results.refinedPictures, c.refined);
        // The preview is the viewers' picture (32 px wide here) when there are whole-picture
        // viewers, else the small idle one (64 px: no wider than the screen).
        EXPECT_EQ(previewWidth, c.picture ? 32 : 64);
        ShotPtr last = latest.get().frame;
        EXPECT_EQ(last ? last->seq : 0, c.published);
    }
    HostState.reset();
    deltaViewers = pictureViewers = 0;
}

// The picture of a small screen whose sampled first pixels hold `content` and `pointer`, and
// whose content changes on every grab until `changingUntil`; records when each grab happened
// and the rate the loop showed at that moment.
class PacedScreen : public Grabber {
public:
    PacedScreen(LoopClock& clock, const CapturePace& pace) : clock_(clock), pace_(pace) {}
    Grab grab(int64_t) override {
        auto p = std::make_shared<RgbaPicture>(RgbaPicture{64, 128, Bytes(64 * 128 * 4, 90)});
        if (clock_.now() < changingUntil) content = uint8_t(content == 200 ? 20 : 200);
        p->px[0] = content;
        p->px[388 * 43] = pointer;  // a sampled pixel in the second band of 64 rows
        times.push_back(clock_.now());
        rates.push_back(pace_.rate());
        return Grab{p, {}};
    }
    uint8_t content = 90, pointer = 90;
    MonoTime changingUntil{};
    std::vector<MonoTime> times;
    std::vector<double> rates;  // as shown when each grab began: what the cycle before it chose

private:
    LoopClock& clock_;
    const CapturePace& pace_;
};

// The loop's pace over 10 virtual seconds at 60 frames a second with one viewer. At the start
// the grabs come at the full rate; once the screen has been still for the quiet spell they
// slow down to the slowest interval (from 1.45 s on, one every 200 ms: ..., 7.25, 7.45, ...,
// 7.85, 8.05). A change is seen by the next slow grab and brings the full rate back at once,
// with its frame for the viewer: for the probe spell when it is a lone change, for the quiet
// spell after the last one when the screen goes on changing. Input from the viewer ends the
// slow wait at once and holds the full rate for the quiet spell.
TEST(CapturePace, SlowsOnAStillScreenAndIsBackAtFullRateOnAChangeOrInput) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    const nanoseconds full = framePeriod(60);
    enum Event { none, change, changing, ticking, pointer, pointerWithoutControl, key, text, settings };
    struct Case {
        const char* name;
        int32_t delta, picture;
        Event event;
        nanoseconds at;  // when the event happens (ticking: the first tick; one a second after it)
    } cases[] = {
        {"still, delta viewer", 1, 0, none, 10s},
        {"still, picture viewer", 0, 1, none, 10s},
        {"change at 7.3 s, delta viewer", 1, 0, change, 7300ms},
        {"change at 7.3 s, picture viewer", 0, 1, change, 7300ms},
        {"changes from 7.3 s to 7.8 s", 1, 0, changing, 7300ms},
        {"a clock's seconds from 3 s on", 1, 0, ticking, 3s},
        {"'M' at 8.0 s, delta viewer", 1, 0, pointer, 8000ms},
        {"'M' at 8.0 s, picture viewer", 0, 1, pointer, 8000ms},
        {"'K' at 8.0 s", 1, 0, key, 8000ms},
        {"'T' at 8.0 s", 0, 1, text, 8000ms},
        {"'S' at 8.0 s", 1, 0, settings, 8000ms},
        {"'M' at 8.0 s without control", 1, 0, pointerWithoutControl, 8000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRig rig(c.delta, c.picture);
        HostState.control = c.event != pointerWithoutControl;
        auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = static_cast<LoopOutputs&>(rig);
        ScriptedClock& clock = rig.clock;
        PacedScreen screen(clock, pace);

        // What the viewer got, by the time of the grab it came from.
        struct Sent {
            MonoTime grabbed;
            SharedBytes msg;  // 'F' or 'D'
        };
        std::vector<Sent> sent;
        ShotPtr reference;
        YccPicture ycc;
        clock.afterSleep = [&] {
            const MonoTime grabbed = screen.times.back();
            while (auto job = queue.poll())
                if (!job->idle) encodeJob(*job, ycc, out);
            while (auto m = viewer->poll()) sent.push_back({grabbed, *m});
            // The delta sender's part, against the last frame sent.
            if (ShotPtr f = latest.get().frame; f && f != reference) {
                if (SharedBytes d = buildDelta(reference.get(), *f)) {
                    sent.push_back({grabbed, d});
                    reference = f;
                }
            }
            if (clock.now() - clock.start >= 10s) stop = true;
        };

        ViewerServices svc;
        svc.moveMouse = [&](int64_t, float x, float) { screen.pointer = uint8_t(x * 100); };
        svc.keyEvent = [](ViewerId, uint16_t, bool) {};
        svc.typeText = [](const std::string&) {};
        svc.wakeCapture = [&] { pace.wake.notify(); };
        ReaderContext reader{svc, nullptr};
        Bytes move{'M'};
        putF32(move, 0.5f);
        putF32(move, 0.5f);
        const std::map<Event, std::pair<uint8_t, Bytes>> messages = {
            {pointer, {'M', Bytes(move.begin() + 1, move.end())}},
            {pointerWithoutControl, {'M', Bytes(move.begin() + 1, move.end())}},
            {key, {'K', Bytes{0, 0x0D, 1}}},
            {text, {'T', Bytes{'h', 'i'}}},
            {settings, {'S', Bytes{0, 60, 0, 64, 60, 0}}},
        };
        std::vector<MonoTime> changes;  // when the screen changed, for the checks below
        auto changeAt = [&](nanoseconds t, uint8_t v) {
            changes.push_back(clock.start + t);
            clock.at(t, [&screen, v] { screen.content = v; });
        };
        if (c.event == change) changeAt(c.at, 200);
        if (c.event == changing) clock.at(c.at, [&] { screen.changingUntil = clock.now() + 500ms; });
        if (c.event == ticking)
            for (nanoseconds t = c.at; t < 10s; t += 1s) changeAt(t, t / 1s % 2 ? 200 : 20);
        if (auto m = messages.find(c.event); m != messages.end())
            clock.at(c.at, [&, m] { actOn(reader, m->second.first, m->second.second); });

        captureCycles(screen, rig.outputs(), clock, &stop);

        const std::vector<MonoTime>& grabs = screen.times;
        std::vector<int> perSecond(10);
        for (MonoTime t : grabs)
            if (t - clock.start < 10s) perSecond[size_t((t - clock.start) / 1s)]++;
        // The grab at or after `t`, and whether the viewer got a picture or a delta from it: the
        // band that changed.
        auto grabAfter = [&](MonoTime t) { return std::lower_bound(grabs.begin(), grabs.end(), t); };
        auto expectSentFrom = [&](MonoTime grabbed, int band) {
            const auto got = std::find_if(sent.begin(), sent.end(), [&](const Sent& m) { return m.grabbed == grabbed; });
            ASSERT_NE(got, sent.end()) << "nothing sent from the grab at " << duration<double>(grabbed - clock.start).count();
            const Bytes& m = *got->msg;
            if (c.picture) {
                EXPECT_EQ(m[0], 'F');
            } else {
                ASSERT_EQ(m[0], 'D');
                ASSERT_EQ(m[9], 1) << "one band";
                EXPECT_EQ(getU16(&m[10]), band * 64) << "the band that changed";
            }
        };
        // The longest run of grabs one full-rate interval apart that begins at `from`, as time.
        auto fullRateFrom = [&](std::vector<MonoTime>::const_iterator from) {
            auto i = from;
            while (i + 1 != grabs.end() && *(i + 1) - *i == full) ++i;
            return *i - *from;
        };

        EXPECT_GE(perSecond[0], 60) << "the full rate while the first quiet spell lasts";
        EXPECT_EQ(screen.rates.back(), 5) << "slow again by the end";
        EXPECT_EQ(pace.grabs, grabs.size());
        if (c.event == ticking) {
            // Each tick is seen by the next slow grab, sent, and followed at the full rate for the
            // probe spell; then the slowing down starts again (33, 67, 133 ms, then 200 ms): at
            // most 7 + 3 + 4 grabs a second instead of 60.
            for (MonoTime tick : changes) {
                const auto seen = grabAfter(tick);
                ASSERT_NE(seen, grabs.end());
                EXPECT_LE(*seen - tick, kSlowestInterval);
                expectSentFrom(*seen, 0);
                EXPECT_GE(fullRateFrom(seen), kProbeSpell - full);
                EXPECT_LT(fullRateFrom(seen), kProbeSpell + full);
            }
            for (size_t sec = 3; sec < 10; sec++) EXPECT_LE(perSecond[sec], 14) << "second " << sec;
            continue;
        }
        for (int64_t sec = 2; sec < duration_cast<seconds>(c.at).count(); sec++)
            EXPECT_EQ(perSecond[size_t(sec)], 5) << "second " << sec;
        if (c.event == none) continue;

        const MonoTime event = clock.start + c.at;
        const auto after = grabAfter(event);
        ASSERT_NE(after, grabs.end());
        ASSERT_NE(after + 1, grabs.end());
        const MonoTime seen = *after;  // the first grab at or after the event
        const size_t i = size_t(after - grabs.begin());
        EXPECT_EQ(screen.rates[i - 1], 5) << "the event comes while the loop is slow";
        if (c.event == pointerWithoutControl) {
            // Input that does nothing leaves the loop to its slow grabs.
            EXPECT_EQ(seen - *(after - 1), kSlowestInterval);
            EXPECT_EQ(*(after + 1) - seen, kSlowestInterval);
            EXPECT_EQ(screen.rates[i + 1], 5);
            continue;
        }
        if (c.event == change || c.event == changing) {
            EXPECT_LE(seen - event, kSlowestInterval) << "the next slow grab sees the change";
        } else {
            EXPECT_LE(seen - event, full) << "input ends the slow wait";
            EXPECT_GT(*(after - 1) + kSlowestInterval, event + full) << "the slow grab was not due yet";
        }
        EXPECT_EQ(*(after + 1) - seen, full) << "back at the full rate at once";
        EXPECT_EQ(screen.rates[i + 1], 60);
        if (c.event == change) {
            // A lone change: the full rate for the probe spell only.
            EXPECT_GE(fullRateFrom(after), kProbeSpell - full);
            EXPECT_LT(fullRateFrom(after), kProbeSpell + full);
        } else if (c.event == changing) {
            // Changes that go on hold the full rate until a quiet spell after the last one.
            EXPECT_GE(*after + fullRateFrom(after), screen.changingUntil + kQuietSpell - full);
        } else {
            EXPECT_GE(fullRateFrom(after), kQuietSpell - full) << "the full rate for a quiet spell after input";
        }

        // The change and the pointer's move reach the viewer as before: a whole picture or a
        // delta of the band that changed, from the grab that saw it.
        if (c.event == change || c.event == changing) expectSentFrom(seen, 0);
        if (c.event == pointer) expectSentFrom(seen, 1);
    }
    HostState.reset();
    deltaViewers = pictureViewers = 0;
}

// Which viewer messages wake the capture loop: those that may change the screen, and only when
// they act (input only while control is on; settings always).
TEST(CapturePace, ViewerInputThatMayChangeTheScreenWakesTheLoop) {
    struct Case {
        uint8_t type;
        Bytes body;
        bool control, wakes;
    } cases[] = {
        {'M', Bytes(8, 0), true, true},       {'M', Bytes(8, 0), false, false},
        {'B', Bytes{1, 1}, true, true},       {'B', Bytes{1, 1}, false, false},
        {'W', Bytes{0, 120}, true, true},     {'K', Bytes{0, 0x41, 1}, true, true},
        {'K', Bytes{0, 0x41, 1}, false, false}, {'T', Bytes{'a'}, true, true},
        {'C', Bytes{'a'}, true, true},        {'C', Bytes{'a'}, false, false},
        {'S', Bytes{0, 70, 6, 64, 30, 0}, true, true}, {'S', Bytes{0, 70, 6, 64, 30, 0}, false, true},
        {'P', Bytes{}, true, false},          {'R', Bytes{}, true, false},
        {'G', Bytes(12, 0), true, false},     {'N', Bytes{1, 2, 3, 4}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, char(c.type)) + (c.control ? " with control" : " without control"));
        HostState.control = c.control;
        int wakes = 0;
        ViewerServices svc;
        svc.wakeCapture = [&] { wakes++; };
        ReaderContext reader{svc, nullptr};
        actOn(reader, c.type, c.body);
        EXPECT_EQ(wakes, c.wakes ? 1 : 0);
    }
    HostState.reset();
}

// The real loop on the real clock with a still screen: it slows down, pokes from another
// thread keep it at the full rate, and without them it slows down again.
TEST_F(CaptureLoop, PokesKeepAStillScreenAtTheFullRate) {
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.FPS = 60;
    }
    viewers(0, 1, 0);
    run(std::make_unique<TestScreen>(320, 180, false));
    ASSERT_TRUE(eventually([&] { return pace.rate() == 5; }));
    std::atomic<bool> poking{true};
    std::thread poker([&] {
        while (poking) {
            pace.wake.notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool full = eventually([&] { return pace.rate() == 60; });
    poking = false;
    poker.join();
    EXPECT_TRUE(full);
    EXPECT_TRUE(eventually([&] { return pace.rate() == 5; }));
    EXPECT_GT(pace.grabs, 0u);
}

// A 64 x 256 screen (four bands) that tracks damage, changed by scripted events. Its pictures
// hold the screen's pixels only in the bands its damage reaches and junk everywhere else: the
// damage contract says those rows did not change, so a loop that converted or compared them
// anyway would see the junk and send it.
class DamageScreen : public Grabber {
public:
    static constexpr int32_t W = 64, H = 256;
    explicit DamageScreen(LoopClock& clock) : clock_(clock) {}
    bool tracksDamage() const override { return true; }
    void onDamage(std::function<void()> notify) override { notify_ = std::move(notify); }
    Grab grab(int64_t) override {
        times.push_back(clock_.now());
        auto p = std::make_shared<RgbaPicture>(truth);
        const std::vector<bool> bands = damagedBands(pending_, H, H, 64);
        for (size_t b = 0; b < bands.size(); b++)
            if (!bands[b]) std::fill(p->px.begin() + b * 64 * W * 4, p->px.begin() + (b + 1) * 64 * W * 4, uint8_t(b * 50 + 7));
        return Grab{p, {}, std::exchange(pending_, Damage::nothing())};
    }
    // Fills `r` with `value` (nothing when 0) and reports it; `unknown` reports everything.
    void change(const PixelRect& r, uint8_t value, bool unknown = false) {
        for (int32_t y = r.y0; y < r.y1 && value; y++)
            std::fill_n(truth.px.begin() + (size_t(y) * W + size_t(r.x0)) * 4, size_t(r.x1 - r.x0) * 4, value);
        if (unknown) pending_.addAll();
        else pending_.add(r);
    }
    void notify() { notify_(); }

    RgbaPicture truth{W, H, Bytes(size_t(W) * H * 4, 90)};
    std::vector<MonoTime> times;

private:
    LoopClock& clock_;
    Damage pending_ = Damage::everything();
    std::function<void()> notify_;
};

// Damage reports decide what is converted, compared and sent: at 2 s a scripted change on the
// screen of four bands, seen by a delta viewer. Only the bands the damage reaches go through;
// the rest of the frame is the last one's, so the viewer's picture stays exactly the screen's.
TEST(CaptureDamage, OnlyTheBandsTheDamageReachesAreComparedAndSent) {
    using namespace std::chrono_literals;
    struct Change {
        PixelRect r;
        uint8_t value;  // 0: nothing drawn
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        bool unknown;
        std::vector<int> sent;  // first rows of the bands the viewer gets for the change
    } cases[] = {
        {"one rectangle", {{{10, 70, 30, 80}, 200}}, false, {64}},
        {"two far apart", {{{0, 0, 8, 8}, 200}, {{50, 200, 60, 210}, 20}}, false, {0, 192}},
        {"across a band edge", {{{20, 60, 40, 70}, 200}}, false, {0, 64}},
        // The pointer leaves band 1 for the edge of bands 1 and 2: where it was is painted back,
        // where it is gets drawn, and both are reported.
        {"pointer across a band edge", {{{30, 100, 42, 116}, 90}, {{30, 120, 42, 136}, 255}}, false, {64, 128}},
        {"unknown", {{{0, 10, 64, 11}, 200}, {{0, 250, 1, 251}, 200}, {{5, 130, 6, 131}, 1}, {{5, 70, 6, 71}, 1}}, true,
         {0, 64, 128, 192}},
        {"reported, nothing changed", {{{0, 150, 64, 160}, 0}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRig rig(1, 0);
        auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = static_cast<LoopOutputs&>(rig);
        ScriptedClock& clock = rig.clock;
        DamageScreen screen(clock);
        std::vector<std::pair<MonoTime, std::vector<int>>> sent;
        ShotPtr reference;
        clock.afterSleep = [&] {
            while (queue.poll()) {
            }
            if (ShotPtr f = latest.get().frame; f && f != reference) {
                if (SharedBytes d = buildDelta(reference.get(), *f)) {
                    sent.push_back({screen.times.back(), deltaBands(*d)});
                    reference = f;
                }
            }
            if (clock.now() - clock.start >= 4s) stop = true;
        };
        // The pointer starts where the case's first change paints it back.
        if (c.changes[0].value == 90 && c.changes.size() == 2) screen.change(c.changes[0].r, 255);
        clock.at(2s, [&] {
            for (const Change& ch : c.changes) screen.change(ch.r, ch.value, c.unknown);
            screen.notify();
        });
        captureCycles(screen, rig.outputs(), clock, &stop);

        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].second, (std::vector<int>{0, 64, 128, 192})) << "the first frame is whole";
        if (c.sent.empty()) {
            EXPECT_EQ(sent.size(), 1u) << "a report without a change sends nothing";
        } else {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1].first, clock.start + 2s) << "a change after a quiet spell is grabbed at once";
            EXPECT_EQ(sent[1].second, c.sent);
        }
        // Whatever was skipped, the last frame is the screen, byte for byte.
        const YccPicture whole = toYCbCr(screen.truth, 64, 1);
        ASSERT_TRUE(latest.get().frame);
        const YccPicture& last = *latest.get().frame->ycc;
        EXPECT_TRUE(last.y == whole.y && last.cb == whole.cb && last.cr == whole.cr);
    }
}

// A 128 x 512 screen of noise, whole in every picture, that tracks damage or not; `paint`
// draws new noise into rows of it and reports them.
class NoiseScreen : public Grabber {
public:
    explicit NoiseScreen(bool damage) : damage_(damage) {}
    bool tracksDamage() const override { return damage_; }
    void onDamage(std::function<void()> notify) override { notify_ = std::move(notify); }
    Grab grab(int64_t) override {
        return Grab{std::make_shared<RgbaPicture>(truth), {},
                    damage_ ? std::exchange(pending_, Damage::nothing()) : Damage::everything()};
    }
    void paint(int32_t y0, int32_t y1, uint32_t seed) {
        const RgbaPicture n = noisePicture(truth.width, y1 - y0, seed);
        std::copy(n.px.begin(), n.px.end(), truth.px.begin() + size_t(y0) * truth.width * 4);
        pending_.add({0, y0, truth.width, y1});
        if (notify_) notify_();
    }
    RgbaPicture truth = noisePicture(128, 512, 3);

private:
    bool damage_;
    Damage pending_ = Damage::everything();
    std::function<void()> notify_;
};

// Counts the strips encoded.
struct StripCounter : PictureTraceSink {
    std::atomic<size_t> strips{0};
    void mark(uint64_t, PictureStage stage, uint32_t) override {
        if (stage == PictureStage::StripStart) strips++;
    }
};

// A whole-picture viewer of a still screen where one band changes at 2 s, its pictures shrunk
// to half size: with damage, each picture after the first at its quality (the sharp copy of
// the still screen has its own) encodes only the strip the change reaches, or none when
// nothing changed; without damage every picture is made whole. Either way each picture the
// viewer gets is exactly a whole encode of its capture.
TEST(CaptureDamage, WholePicturesEncodeOnlyTheStripsThatChanged) {
    using namespace std::chrono_literals;
    for (const bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "damage" : "polling");
        ScriptedRig rig(0, 1);
        auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = static_cast<LoopOutputs&>(rig);
        ScriptedClock& clock = rig.clock;
        NoiseScreen screen(damage);
        StripCounter counter;
        pictureTraceSink = &counter;
        YccPicture ycc;
        struct Seen {
            int q;
            RgbaPtr img;
            size_t strips;
        };
        std::vector<Seen> seen;
        clock.afterSleep = [&] {
            while (auto job = queue.poll()) {
                EXPECT_EQ(job->reuse != nullptr, damage);
                counter.strips = 0;
                encodeJob(*job, ycc, out);
                seen.push_back({job->q, job->img, counter.strips});
                auto msg = viewer->poll();
                ASSERT_TRUE(msg);
                const Bytes& m = **msg;
                const YccPicture fresh = toYCbCr(*job->img, 64, 1);
                const Bytes want = encodeJpeg(viewOf(fresh), job->q);
                Bytes a((size_t(64) * 256 * 3)), b(a.size());
                tjhandle t = tjInitDecompress();
                ASSERT_EQ(tjDecompress2(t, want.data(), want.size(), a.data(), 64, 0, 256, TJPF_RGB, 0), 0);
                ASSERT_EQ(tjDecompress2(t, &m[5], m.size() - 5, b.data(), 64, 0, 256, TJPF_RGB, 0), 0);
                tjDestroy(t);
                EXPECT_TRUE(a == b) << "capture " << job->seq << " at " << job->q;
            }
            if (clock.now() - clock.start >= 4s) stop = true;
        };
        // Source rows 140 .. 150 are rows 70 .. 75 of the picture: its second strip.
        clock.at(2s, [&] { screen.paint(140, 150, 9); });
        captureCycles(screen, rig.outputs(), clock, &stop);
        pictureTraceSink = nullptr;

        std::map<int, RgbaPtr> before;  // the last picture at each quality
        size_t changes = 0;
        for (const Seen& s : seen) {
            if (damage) {
                const auto last = before.find(s.q);
                const size_t want = last == before.end() ? 4 : last->second->px == s.img->px ? 0 : 1;
                EXPECT_EQ(s.strips, want) << "at " << s.q;
                if (want == 1) changes++;
            }
            before[s.q] = s.img;
        }
        // The change reached both the picture and its sharp copy.
        if (damage) {
            EXPECT_EQ(changes, 2u);
        }
        EXPECT_EQ(before.size(), 2u);
    }
}

// A backend that tracks damage is not grabbed while nothing happens except for the safety grab,
// once a second; a burst of reports within one frame interval is taken by one grab, a frame
// after the one that saw its start; a new viewer is served without waiting for the safety grab.
TEST(CaptureDamage, WithoutDamageOnlyTheSafetyGrab) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    ScriptedRig rig(1, 0);
    auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = static_cast<LoopOutputs&>(rig);
    ScriptedClock& clock = rig.clock;
    DamageScreen screen(clock);
    clock.afterSleep = [&] {
        while (queue.poll()) {
        }
        if (clock.now() - clock.start >= 10s) stop = true;
    };
    // A burst: three reports 5 ms apart at 6.5 s.
    for (int i = 0; i < 3; i++)
        clock.at(6500ms + i * 5ms, [&, i] {
            screen.change({0, i * 10, 8, i * 10 + 5}, uint8_t(100 + i));
            screen.notify();
        });
    // A second viewer at 8.3 s, with the poke of the viewer link.
    clock.at(8300ms, [&] {
        pictureViewers = 1;
        pace.wake.notify();
    });
    captureCycles(screen, rig.outputs(), clock, &stop);

    const std::vector<MonoTime>& t = screen.times;
    std::vector<MonoTime> expected;
    for (int s = 0; s <= 6; s++) expected.push_back(clock.start + seconds(s));
    const nanoseconds full = framePeriod(60);
    expected.push_back(clock.start + 6500ms);         // the first report, at once
    // The rest of the burst, once the frame's budget allows (see nextDue).
    const nanoseconds rest = full * kMinGrabSpacing::num / kMinGrabSpacing::den;
    expected.push_back(clock.start + 6500ms + rest);
    expected.push_back(clock.start + 6500ms + rest + 1s);
    // The new viewer is served at once.
    expected.push_back(clock.start + 8300ms);
    expected.push_back(expected.back() + 1s);
    ASSERT_EQ(t.size(), expected.size());
    for (size_t i = 0; i < t.size(); i++)
        EXPECT_EQ(duration<double>(t[i] - clock.start).count(), duration<double>(expected[i] - clock.start).count()) << i;
    EXPECT_EQ(pace.grabs, t.size());
}

// Changes that come at the frame rate, as a dragged window's do, are each grabbed as they come:
// one that comes a little early must not wait for the rest of the frame, nor sleeps that end
// late or a grab held up make the grabs drift behind the changes until each waits for most of
// a frame.
TEST(CaptureDamage, ChangesAtTheFrameRateAreGrabbedAsTheyCome) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    ScriptedRig rig(1, 0);
    auto& [hub, viewer, results, frames, out, queue, latest, pace, stop] = static_cast<LoopOutputs&>(rig);
    ScriptedClock& clock = rig.clock;
    clock.lateBy = 150us;
    DamageScreen screen(clock);
    bool held = false;
    clock.afterSleep = [&] {
        while (queue.poll()) {
        }
        if (clock.now() - clock.start >= 5s) stop = true;
        // The loop loses its core for 7 ms on its way to grab the 41st time.
        if (screen.times.size() == 40 && !held) {
            held = true;
            clock.sleepFor(7ms);
        }
    };
    const nanoseconds full = framePeriod(60);
    std::vector<MonoTime> changes;
    for (int i = 0; i < 120; i++) {
        clock.at(2s + i * full - (i % 2 ? 300us : 0us), [&, i] {
            changes.push_back(clock.now());
            screen.change({0, (i % 4) * 64, 8, (i % 4) * 64 + 8}, uint8_t(100 + i % 50));
            screen.notify();
        });
    }
    captureCycles(screen, rig.outputs(), clock, &stop);

    ASSERT_EQ(changes.size(), 120u);
    const std::vector<MonoTime>& t = screen.times;
    size_t g = 0;
    nanoseconds worst{0};
    for (MonoTime c : changes) {
        while (g < t.size() && t[g] < c) g++;
        ASSERT_LT(g, t.size());
        // The held-up grab and the one after it, which keeps its distance from it, are late;
        // the rest of the changes must not be.
        if (g == 41) EXPECT_LE(t[g] - c, 7ms - full / 4 + 1ms);
        else if (g != 40) worst = std::max(worst, t[g] - c);
    }
    EXPECT_LE(worst, 1ms) << "the longest a change waited for its grab";
    // The frame rate still bounds the grabs: none closer than the early allowance lets, and over
    // the two seconds of changes no more than their frames' worth.
    for (size_t i = 1; i < t.size(); i++) EXPECT_GE(t[i] - t[i - 1], full * kMinGrabSpacing::num / kMinGrabSpacing::den) << i;
    const auto during = std::count_if(t.begin(), t.end(), [&](MonoTime x) { return x >= changes.front() && x <= changes.back() + full; });
    EXPECT_LE(during, 122);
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

    using std::chrono::milliseconds;
    const auto full = framePeriod(60);
    struct Step {
        std::chrono::nanoseconds last, full;
        bool goingOn;
        std::chrono::nanoseconds next;
    } steps[] = {
        {std::chrono::nanoseconds(0), full, true, full},  // the first grab
        {milliseconds(200), full, true, full},            // something goes on: the full rate at once
        {full, full, false, 2 * full},                    // then doubling
        {milliseconds(150), full, false, milliseconds(200)},
        {milliseconds(200), full, false, milliseconds(200)},
        {milliseconds(200), framePeriod(5), false, milliseconds(200)},
        {milliseconds(100), framePeriod(10), false, milliseconds(200)},
        {milliseconds(50), framePeriod(10), true, milliseconds(100)},
    };
    for (const Step& s : steps)
        EXPECT_EQ(nextInterval(s.last, s.full, s.goingOn), s.next)
            << s.last.count() << " " << s.full.count() << " " << s.goingOn;
}

}  // namespace
}  // namespace zc
