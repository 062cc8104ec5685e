#include "host/picture/capture.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/clock.h"
#include "host/core/safe.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/delta.h"
#include "host/picture/refine.h"
#include "host/picture/trace.h"

namespace zc {

CaptureOutputs hostCaptureOutputs() { return CaptureOutputs{encodeQueue(), pictureOutput(), latestFrame()}; }

uint64_t changeHash(const Bytes& px) {
    uint64_t h = 1469598103934665603ull;
    const uint8_t* p = px.data();
    const size_t n = px.size();
    // Every sample is on a cache line of its own, and a fresh capture is rarely in the cache:
    // asking for the line a few samples ahead overlaps those misses (half the time at 1080p).
    constexpr size_t kAhead = 16 * 388;
    for (size_t i = 0; i + 3 < n; i += 388) {
        if (i + kAhead < n) __builtin_prefetch(p + i + kAhead);
        h = (h ^ p[i] ^ (uint64_t(p[i + 1]) << 8) ^ (uint64_t(p[i + 2]) << 16)) * 1099511628211ull;
    }
    return h;
}

bool idleCycle(int32_t clients, int32_t video, int32_t delta, int32_t picture) {
    return clients == 0 || (video >= 1 && delta == 0 && picture == 0);
}

std::chrono::nanoseconds framePeriod(int64_t fps) {
    return std::chrono::nanoseconds(1000000000LL / std::max<int64_t>(fps, 5));
}

void rateTask(const std::atomic<bool>* stop) {
    uint64_t lastCount = framesPublished;
    MonoTime lastTime = monoNow(), next = lastTime;
    while (!stop || !*stop) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        uint64_t count = framesPublished;
        MonoTime now = monoNow();
        double secs = std::chrono::duration<double>(now - lastTime).count();
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.fps = secs > 0 ? double(count - lastCount) / secs : 0;
        }
        lastCount = count;
        lastTime = now;
    }
}

std::chrono::nanoseconds nextInterval(std::chrono::nanoseconds last, std::chrono::nanoseconds full, bool goingOn) {
    if (goingOn) return full;
    const std::chrono::nanoseconds slowest = std::max<std::chrono::nanoseconds>(full, kSlowestInterval);
    return std::clamp<std::chrono::nanoseconds>(last * 2, full, slowest);
}

double CapturePace::rate() const {
    const int64_t ns = intervalNs.load(std::memory_order_relaxed);
    return ns > 0 ? std::round(1e11 / double(ns)) / 100 : 0;
}

CapturePace& capturePace() {
    static CapturePace pace;
    return pace;
}

LoopClock& steadyLoopClock() {
    struct Steady : LoopClock {
        MonoTime now() override { return monoNow(); }
        void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
        bool waitFor(std::chrono::nanoseconds d, Wake& wake) override { return wake.waitFor(d); }
    };
    static Steady clock;
    return clock;
}

namespace {

// When the grab after one at `grab` is due, for a damage-tracking backend: a frame interval
// after the later of `grab` and the time this one was due. Grabs may come up to one frame
// ahead of their due time (see waitForDamage); counted this way, over any stretch of time they
// keep to the frame rate, give or take two grabs.
MonoTime nextDue(MonoTime due, MonoTime grab, std::chrono::nanoseconds full) { return std::max(due, grab) + full; }

// How the loop waits after a grab of a damage-tracking backend while viewers watch: until the
// backend reports a change, a viewer's input, a settings change or a change of the viewer mix
// pokes the wake, or the safety grab is due. A poke after a quiet spell is grabbed at once,
// because a lone change (a key's echo) is then on the screen already and any delay only adds
// to its latency. A poke sooner than kMinGrabSpacing after the last grab waits for it, so that
// damage arriving in a burst is taken by one grab. Beyond that the frame rate bounds the grabs
// as a budget, not as a distance from the last grab: `due` (see nextDue) is the time the next
// grab would come at had every grab kept exactly its frame interval, and a grab may come up to
// one frame ahead of it. Changes that come at the frame rate (a dragged window) are each grabbed
// as they come, and one grab held up (the loop lost its core for a moment) leaves the ones after
// it on time: with a strict interval from the last grab, every one after it would wait as long,
// and the holdups would add up until each change waited for most of a frame. The wait also
// ends by `refineDue`, when the whole-picture viewers' sharp picture of a still screen falls
// due. `last` is when the last grab began.
void waitForDamage(LoopClock& clock, CapturePace& pace, MonoTime last, MonoTime due, std::chrono::nanoseconds full,
                   MonoTime refineDue) {
    using std::chrono::nanoseconds;
    const MonoTime earliest = std::max(due - full, last + full * kMinGrabSpacing::num / kMinGrabSpacing::den);
    const MonoTime safety = std::max(std::min(last + kSafetyInterval, refineDue), earliest);
    // One wait: the viewer link pokes the wake when the viewer mix changes, and whoever stops
    // the loop pokes it too.
    const MonoTime now = clock.now();
    const bool woken = now < safety && clock.waitFor(safety - now, pace.wake);
    if (woken && clock.now() < earliest) {
        clock.sleepFor(earliest - clock.now());
        // Reports made meanwhile are taken by the grab that follows: their pokes would only
        // make the grab after it find nothing.
        clock.waitFor(std::chrono::nanoseconds::zero(), pace.wake);
    }
    pace.intervalNs = std::max<nanoseconds>(clock.now() - last, full).count();
}

}  // namespace

void captureCycles(Grabber& grabber, CaptureOutputs out, LoopClock& clock, const std::atomic<bool>* stop) {
    using std::chrono::nanoseconds;
    uint64_t seq = 0, lastHash = 0;
    const uint64_t chain = newChain();
    ShotPtr lastShot;  // the last frame published for the delta senders
    YccRecycler pictures;
    MonoTime lastUsed = clock.now(), lastPreview = lastUsed;
    const auto second = std::chrono::seconds(1);
    CapturePace& pace = out.pace;
    const bool damageDriven = grabber.tracksDamage();
    if (damageDriven) grabber.onDamage([&wake = pace.wake] { wake.notify(); });
    // With damage, whole pictures re-encode only the strips a change reached since the capture
    // their cached copy came from; a polling backend's pictures are encoded whole.
    const auto reuse = damageDriven ? std::make_shared<WholePictureReuse>() : nullptr;
    // What changed since the capture lastShot was converted from, and since the last capture
    // used: grabs that are not converted (no delta viewer, nothing new) hand their damage on.
    Damage sinceShot = Damage::everything(), sinceUsed = Damage::everything();
    // The full rate holds until then (see kQuietSpell).
    MonoTime goingOnUntil = lastUsed + kQuietSpell;
    const auto holdUntil = [&](MonoTime t) { goingOnUntil = std::max(goingOnUntil, t); };
    nanoseconds interval{0};
    MonoTime nextGrab = lastUsed;  // when a damage-tracking backend's next grab is due (see nextDue)
    int32_t lastDelta = -1, lastPicture = -1;
    StillPictureRefiner stillRefiner;
    bool refine = false;
    const auto offerPicture = [&](EncJob job) {
        const bool taken = out.queue.offer(std::move(job));
        if (refine) stillRefiner.offered(taken);
    };
    while (!stop || !*stop) {
        Settings s;
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            s = HostState.settings;
        }
        const nanoseconds full = framePeriod(s.FPS);
        const MonoTime start = clock.now();
        nextGrab = nextDue(nextGrab, start, full);
        Grab shot = grabber.grab(s.Monitor);
        pace.grabs.fetch_add(1, std::memory_order_relaxed);
        if (!shot.pic) {
            sinceShot.addAll();
            sinceUsed.addAll();
            pace.intervalNs = nanoseconds(std::chrono::milliseconds(500)).count();
            clock.sleepFor(std::chrono::milliseconds(500));
            continue;
        }
        sinceShot.merge(shot.damage);
        sinceUsed.merge(shot.damage);
        const int32_t delta = deltaViewers, picture = pictureViewers;
        const bool idle = idleCycle(HostState.clients, videoViewers, delta, picture);
        // A backend that tracks damage says whether anything changed; the sampled hash would
        // miss a small change (a caret) until the next refresh.
        const uint64_t h = damageDriven ? lastHash : changeHash(shot.pic->px);
        const bool changed = damageDriven ? !sinceUsed.none() : h != lastHash;
        // A viewer that just came or went gets its start at the full rate.
        if (delta != lastDelta || picture != lastPicture) holdUntil(start + kQuietSpell);
        if (changed) holdUntil(start + (interval <= full ? nanoseconds(kQuietSpell) : nanoseconds(kProbeSpell)));
        lastDelta = delta;
        lastPicture = picture;
        const int rq = int(s.RefineQuality);
        refine = stillRefiner.onCycle(start, changed, int(s.Quality), rq) && !idle && picture > 0;
        if (changed || clock.now() - lastUsed > second) {
            lastUsed = clock.now();
            ++seq;
            // Recorded before any job of this capture is offered.
            if (reuse) reuse->damage.add(seq, sinceUsed);
            sinceUsed = Damage::nothing();
            // A refresh that falls due with the refined picture is that picture.
            const int q = int(s.Quality), pq = refine ? rq : stillRefiner.quality(q, rq);
            if (!idle && delta > 0) {
                traceMark(seq, PictureStage::ConvStart);
                ShotPtr next;
                if (damageDriven && sinceShot.none() && lastShot && lastShot->ycc &&
                    std::pair(lastShot->ycc->width, lastShot->ycc->height) ==
                        outputSize(shot.pic->width, shot.pic->height, s.MaxW)) {
                    // Nothing changed since the last frame: it is published again as it is.
                    next = std::make_shared<const ShotFrame>(ShotFrame{seq, lastShot->ycc, q, chain, lastShot->bandSince});
                } else {
                    std::shared_ptr<YccPicture> ycc = pictures.take();
                    auto since = damageDriven ? convertAndCompare(*shot.pic, s.MaxW, *ycc, lastShot.get(), seq, sinceShot)
                                              : convertAndCompare(*shot.pic, s.MaxW, *ycc, lastShot.get(), seq);
                    next = std::make_shared<const ShotFrame>(ShotFrame{seq, std::move(ycc), q, chain, std::move(since)});
                }
                sinceShot = Damage::nothing();
                traceMark(seq, PictureStage::ConvEnd);
                lastShot = std::move(next);
                out.latest.publish(lastShot);
                if (picture != 0) {
                    // The full job's picture becomes the preview as well. A preview job of its
                    // own would take the one slot first whenever captures are half a second
                    // apart (a clock, a blinking cursor), and the whole-picture viewers would
                    // lose every picture to it.
                    offerPicture(EncJob{seq, shot.pic, s.MaxW, pq, false, pq != q, reuse});
                } else if (clock.now() - lastPreview > std::chrono::milliseconds(500)) {
                    lastPreview = clock.now();
                    out.queue.offer(EncJob{seq, shot.pic, 960, 40, true, false, reuse});
                }
            } else if (idle) {
                out.queue.offer(EncJob{seq, shot.pic, 960, 40, true, false, reuse});
            } else {
                offerPicture(EncJob{seq, shot.pic, s.MaxW, pq, false, pq != q, reuse});
            }
            lastHash = h;
        } else if (refine) {
            // The whole-picture viewers' one sharp picture of the still screen: the same capture
            // as far as the loop can tell, so it keeps that capture's sequence number.
            stillRefiner.offered(out.queue.offer(EncJob{seq, shot.pic, s.MaxW, rq, false, true, reuse}));
        }
        if (idle) {
            pace.intervalNs = nanoseconds(std::chrono::milliseconds(700)).count();
            clock.sleepFor(std::chrono::milliseconds(700));
            continue;
        }
        if (damageDriven) {
            waitForDamage(clock, pace, start, nextGrab, full, picture > 0 ? stillRefiner.due() : MonoTime::max());
            continue;
        }
        interval = nextInterval(interval, full, clock.now() < goingOnUntil);
        pace.intervalNs = interval.count();
        // A poke ends a slow wait, but the next grab still keeps the full rate's distance from
        // this one: input that comes faster than the frame rate does not make grabs come faster.
        MonoTime due = start + interval;
        for (nanoseconds left; (left = due - clock.now()) > nanoseconds::zero();) {
            if (!clock.waitFor(left, pace.wake)) break;
            holdUntil(clock.now() + kQuietSpell);
            interval = full;
            pace.intervalNs = full.count();
            due = std::min(due, start + full);
        }
    }
}

void captureLoop(Grabber& grabber, CaptureOutputs out, const std::atomic<bool>* stop) {
    std::vector<std::thread> helpers;
    unsigned workers = encodeWorkerCount(std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; i++) {
        auto body = [&q = out.queue, &p = out.pictures, stop] { encodeWorker(q, p, stop); };
        if (stop) helpers.emplace_back(body);
        else goSafe("encode", body);
    }
    if (stop) helpers.emplace_back([stop] { rateTask(stop); });
    else goSafe("rate", [] { rateTask(); });
    captureCycles(grabber, out, steadyLoopClock(), stop);
    for (auto& t : helpers) t.join();
}

void startCapture() {
    goSafe("capture", [] { captureLoop(systemGrabber(), hostCaptureOutputs()); });
}

}  // namespace zc
