#include "host/picture/encode.h"
#include "host/picture/test_pictures.h"
#include "base/test_thread.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace zc {
namespace {

RgbaPtr solid(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    return std::make_shared<const RgbaPicture>(solidPicture(w, h, r, g, b));
}

struct Decoded {
    int w = 0, h = 0, subsamp = -1;
    Bytes rgb;
};
Decoded decode(const uint8_t* p, size_t n) {
    Decoded d;
    tjhandle t = tjInitDecompress();
    int cs = 0;
    if (tjDecompressHeader3(t, p, (unsigned long)n, &d.w, &d.h, &d.subsamp, &cs) == 0) {
        d.rgb.resize(size_t(d.w) * d.h * 3);
        tjDecompress2(t, p, (unsigned long)n, d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0);
    }
    tjDestroy(t);
    return d;
}

struct Rig {
    Hub hub{2};
    HostStateRecord state;
    std::atomic<uint64_t> frames{0};
    PictureOutput out{hub, state, frames};
    MsgQueuePtr viewer = hub.sub();
    YccPicture ycc;
};

TEST(Encode, PublishesAnFFrameOfTheScaledPicture) {
    Rig r;
    encodeJob(EncJob{1, solid(640, 360, 255, 0, 0), 320, 70, false}, r.ycc, r.out);
    auto msg = r.viewer->poll();
    ASSERT_TRUE(msg);
    const Bytes& m = **msg;
    ASSERT_GT(m.size(), 5u);
    EXPECT_EQ(m[0], 'F');
    EXPECT_EQ(getU32(&m[1]), m.size() - 5);
    Decoded d = decode(&m[5], m.size() - 5);
    EXPECT_EQ(d.w, 320);
    EXPECT_EQ(d.h, 180);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    // The planes went in as they were: red comes back red.
    ASSERT_FALSE(d.rgb.empty());
    EXPECT_NEAR(d.rgb[0], 255, 3);
    EXPECT_NEAR(d.rgb[1], 0, 3);
    EXPECT_NEAR(d.rgb[2], 0, 3);
    std::lock_guard<std::mutex> g(r.state.lock);
    ASSERT_TRUE(r.state.lastPicture);
    EXPECT_TRUE(std::equal(r.state.lastPicture->begin(), r.state.lastPicture->end(), m.begin() + 5));
    EXPECT_EQ(r.state.sentBytes, int64_t(m.size() - 5));
    EXPECT_EQ(r.frames, 1u);
}

TEST(Encode, LateResultIsDropped) {
    Rig r;
    auto eight = std::make_shared<const Bytes>(Bytes{8});
    EXPECT_TRUE(r.out.accept(8, eight, false));
    EXPECT_FALSE(r.out.accept(7, std::make_shared<const Bytes>(Bytes{7}), false));
    EXPECT_FALSE(r.out.accept(8, std::make_shared<const Bytes>(Bytes{8, 8}), false));
    EXPECT_EQ(r.out.lastEncodedSeq(), 8u);
    EXPECT_EQ(r.state.lastPicture, eight);
    EXPECT_EQ(r.viewer->size(), 1u);
    EXPECT_EQ(r.frames, 1u);
}

// A refined picture follows the picture of the capture it sharpens (same sequence number) and
// is counted apart; an older one is dropped and not counted.
TEST(Encode, RefinedPictureIsCountedApart) {
    Rig r;
    const RgbaPtr pic = std::make_shared<const RgbaPicture>(noisePicture(256, 128, 3));
    encodeJob(EncJob{2, pic, 0, 70, false}, r.ycc, r.out);
    encodeJob(EncJob{2, pic, 0, 92, false, true}, r.ycc, r.out);
    encodeJob(EncJob{1, pic, 0, 92, false, true}, r.ycc, r.out);  // older than the newest: dropped
    encodeJob(EncJob{2, pic, 0, 70, false}, r.ycc, r.out);        // the same capture again: dropped
    auto normal = r.viewer->poll(), refined = r.viewer->poll();
    ASSERT_TRUE(normal && refined);
    EXPECT_FALSE(r.viewer->poll());
    EXPECT_GT((*refined)->size(), (*normal)->size()) << "at the higher quality";
    EXPECT_EQ(r.state.refinedPictures, 1);
    EXPECT_EQ(r.state.refinedBytes, int64_t((*refined)->size() - 5));
    EXPECT_EQ(r.state.sentBytes, int64_t((*normal)->size() + (*refined)->size() - 10));
    EXPECT_EQ(r.state.refinedBands, 0);
}

TEST(Encode, IdleJobRefreshesThePreviewOnly) {
    Rig r;
    encodeJob(EncJob{3, solid(64, 32, 0, 0, 255), 960, 40, true}, r.ycc, r.out);
    ASSERT_TRUE(r.state.lastPicture);
    EXPECT_EQ(decode(r.state.lastPicture->data(), r.state.lastPicture->size()).w, 64);
    EXPECT_EQ(r.viewer->size(), 0u);
    EXPECT_EQ(r.state.sentBytes, 0);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.out.lastEncodedSeq(), 3u);
}

TEST(Encode, EmptyPictureIsNeitherShownNorSent) {
    Rig r;
    encodeJob(EncJob{1, solid(64, 32, 1, 2, 3), 1, 70, false}, r.ycc, r.out);
    EXPECT_FALSE(r.state.lastPicture);
    EXPECT_EQ(r.viewer->size(), 0u);
    EXPECT_EQ(r.frames, 0u);
}

TEST(Encode, WorkersPublishQueuedJobs) {
    Rig r;
    EncodeQueue q(1);
    std::atomic<bool> stop{false};
    test::ScopedThread w([&] { encodeWorker(q, r.out, &stop); }, [&] { stop = true; });
    ASSERT_TRUE(q.offer(EncJob{5, solid(32, 32, 9, 9, 9), 0, 70, false}));
    auto msg = r.viewer->pollFor(std::chrono::seconds(10));
    w.join();
    ASSERT_TRUE(msg);
    EXPECT_EQ((**msg)[0], 'F');
    EXPECT_EQ(r.out.lastEncodedSeq(), 5u);
}

YccPicture pattern(int32_t w, int32_t h) {
    YccPicture p{w, h, Bytes(size_t(w) * h), Bytes(size_t(w / 2) * (h / 2)), Bytes(size_t(w / 2) * (h / 2))};
    uint32_t r = 12345;
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            r = r * 1103515245 + 12345;
            p.y[size_t(y) * w + x] = uint8_t((x * 3 + y) / 4 + ((r >> 16) & 31));
        }
    for (size_t i = 0; i < p.cb.size(); i++) {
        p.cb[i] = uint8_t(i * 7 / 5);
        p.cr[i] = uint8_t(255 - i % 251);
    }
    return p;
}

// The joined strips must be one valid JPEG that decodes to exactly what the whole encode does,
// including a last strip shorter than the rest and more strips than the eight restart marker
// numbers.
TEST(Encode, StripsDecodeLikeOneEncode) {
    struct Case {
        int32_t w, h, rows;
    } cases[] = {{320, 200, 64}, {322, 200, 48}, {1920, 1080, 272}, {640, 336, 32}};
    for (const auto& c : cases) {
        YccPicture p = pattern(c.w, c.h);
        Bytes whole = encodeJpeg(viewOf(p), 70);
        Bytes strips = encodeInStrips(viewOf(p), 70, c.rows, 1);
        ASSERT_FALSE(strips.empty()) << c.w << "x" << c.h;
        Decoded a = decode(whole.data(), whole.size()), b = decode(strips.data(), strips.size());
        EXPECT_EQ(b.w, c.w);
        EXPECT_EQ(b.h, c.h);
        EXPECT_EQ(b.subsamp, TJSAMP_420);
        EXPECT_TRUE(a.rgb == b.rgb) << c.w << "x" << c.h << " in strips of " << c.rows;
        EXPECT_NE(strips, whole);
    }
}

// A picture that differs from pattern(w, h) in rows y0 .. y1 - 1 (even), by `add` in every
// sample of those rows.
struct Edit {
    int32_t y0, y1;
    uint8_t add;
};
YccPicture edited(int32_t w, int32_t h, const std::vector<Edit>& edits) {
    YccPicture p = pattern(w, h);
    for (const Edit& e : edits) {
        for (int32_t y = e.y0; y < e.y1; y++)
            for (int32_t x = 0; x < w; x++) p.y[size_t(y) * w + x] += e.add;
        for (int32_t y = e.y0 / 2; y < e.y1 / 2; y++)
            for (int32_t x = 0; x < w / 2; x++) {
                p.cb[size_t(y) * (w / 2) + x] += e.add;
                p.cr[size_t(y) * (w / 2) + x] -= e.add;
            }
    }
    return p;
}

Damage rowsDamaged(int32_t y0, int32_t y1) {
    Damage d = Damage::nothing();
    d.add({0, y0, 256, y1});
    return d;
}

// Pictures of one capture sequence encoded through one strip cache, each from a scratch
// picture of junk that the fill brings up to the capture's rows: whatever the cache takes
// from an earlier picture, each must decode to exactly the pixels of a whole encode of its own
// picture, and only the strips the damage reaches are encoded.
TEST(StripCache, EncodesOnlyTheStripsThatChanged) {
    struct Step {
        uint64_t seq;
        std::optional<Damage> logged;  // recorded for `seq` before its picture is encoded
        std::vector<Edit> pic;
        size_t encoded;
        int q = 70;
        int32_t h = 300;  // five strips, the last one 44 rows
        bool sameBytes = false;  // as the step before's
    };
    const Damage all = Damage::everything(), none = Damage::nothing();
    const Edit band1{70, 100, 40}, edge{120, 140, 40}, band3{200, 210, 40};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t keep = 64;  // captures the damage record holds
    } cases[] = {
        {"same picture twice", {{1, all, {}, 5}, {2, none, {}, 0, 70, 300, true}}},
        {"one band", {{1, all, {}, 5}, {2, rowsDamaged(70, 100), {band1}, 1}}},
        {"across a strip edge", {{1, all, {}, 5}, {2, rowsDamaged(120, 140), {edge}, 2}}},
        {"the last, short strip", {{1, all, {}, 5}, {2, rowsDamaged(290, 300), {{290, 300, 9}}, 1}}},
        {"a newer capture cached first",
         {{1, all, {}, 5},
          {2, rowsDamaged(70, 100), {band1}, 1},
          {3, rowsDamaged(200, 210), {band1, band3}, 1},
          {4, rowsDamaged(120, 140), {band1, band3, edge}, 2},
          // Taken late: the cached strips are capture 4's, and 3 differs from it in strips 1, 2.
          {3, std::nullopt, {band1, band3}, 2},
          {1, std::nullopt, {}, 3}}},
        {"another quality, then back",
         {{1, all, {}, 5}, {2, none, {}, 5, 50}, {3, rowsDamaged(70, 100), {band1}, 1, 70}}},
        {"another size", {{1, all, {}, 5}, {2, none, {}, 4, 70, 236}, {3, none, {}, 0, 70, 236}}},
        {"the damage is not known", {{1, all, {}, 5}, {2, all, {band1}, 5}}},
        // The strips a change did not reach stay good for each later capture, so the record
        // need only hold the last few.
        {"a long run of small changes",
         {{1, all, {}, 5},
          {2, rowsDamaged(0, 2), {{0, 2, 1}}, 1},
          {3, rowsDamaged(0, 2), {{0, 2, 2}}, 1},
          {4, rowsDamaged(0, 2), {{0, 2, 3}}, 1},
          {5, rowsDamaged(0, 2), {{0, 2, 4}}, 1},
          {6, rowsDamaged(0, 2), {{0, 2, 5}}, 1}},
         2},
        {"older than the record", {{1, all, {}, 5}, {2, none, {}, 0}, {3, none, {}, 0}, {1, std::nullopt, {}, 5}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripCache cache;
        DamageLog log(c.keep);
        Bytes last;
        for (const Step& st : c.steps) {
            SCOPED_TRACE("capture " + std::to_string(st.seq));
            if (st.logged) log.add(st.seq, *st.logged);
            const YccPicture truth = edited(256, st.h, st.pic);
            YccPicture scratch = edited(256, st.h, {{0, st.h, 77}});
            const auto fill = [&](int32_t y0, int32_t y1) {
                std::copy(truth.y.begin() + y0 * 256, truth.y.begin() + y1 * 256, scratch.y.begin() + y0 * 256);
                std::copy(truth.cb.begin() + y0 / 2 * 128, truth.cb.begin() + y1 / 2 * 128, scratch.cb.begin() + y0 / 2 * 128);
                std::copy(truth.cr.begin() + y0 / 2 * 128, truth.cr.begin() + y1 / 2 * 128, scratch.cr.begin() + y0 / 2 * 128);
            };
            const auto changed = [&](uint64_t other) {
                return damagedBands(log.between(other, st.seq), st.h, st.h, kCachedStripRows);
            };
            StripCache::Result r = cache.encode(viewOf(scratch), st.q, st.seq, 1, changed, fill, 3);
            EXPECT_EQ(r.strips, size_t((st.h + 63) / 64));
            EXPECT_EQ(r.encoded, st.encoded);
            ASSERT_GT(r.bytes.size(), 3u);
            const Bytes whole = encodeJpeg(viewOf(truth), st.q);
            const Decoded a = decode(whole.data(), whole.size()), b = decode(r.bytes.data() + 3, r.bytes.size() - 3);
            EXPECT_EQ(b.w, 256);
            EXPECT_EQ(b.h, st.h);
            EXPECT_EQ(b.subsamp, TJSAMP_420);
            EXPECT_TRUE(!a.rgb.empty() && a.rgb == b.rgb);
            if (st.sameBytes) {
                EXPECT_EQ(r.bytes, last);
            }
            last = std::move(r.bytes);
        }
    }
}

// Workers encode pictures of several captures through one cache at once, in whatever order
// they finish: every picture still decodes exactly like its own whole encode.
TEST(StripCache, WorkersShareOneCache) {
    DamageLog log;
    std::vector<YccPicture> pics;
    std::vector<Bytes> wholes;
    for (uint64_t seq = 1; seq <= 12; seq++) {
        // Capture seq changes one band (it walks down the picture) from the one before.
        const int32_t y = int32_t((seq * 64) % 320);
        std::vector<Edit> edits;
        for (uint64_t k = 2; k <= seq; k++) edits.push_back({int32_t((k * 64) % 320), int32_t((k * 64) % 320) + 8, uint8_t(k)});
        pics.push_back(edited(256, 320, edits));
        log.add(seq, seq == 1 ? Damage::everything() : rowsDamaged(y, y + 8));
        wholes.push_back(encodeJpeg(viewOf(pics.back()), 70));
    }
    StripCache cache;
    std::atomic<size_t> next{0};
    std::vector<Bytes> got(pics.size());
    const auto work = [&] {
        for (size_t i; (i = next++) < pics.size();) {
            // Two rounds over the captures, the second in reverse order.
            const size_t k = i < 6 ? i * 2 : (11 - i) * 2 + 1;
            const uint64_t seq = k + 1;
            const auto changed = [&](uint64_t other) { return damagedBands(log.between(other, seq), 320, 320, 64); };
            got[k] = cache.encode(viewOf(pics[k]), 70, seq, 1, changed).bytes;
        }
    };
    std::thread a(work), b(work);
    work();
    a.join();
    b.join();
    for (size_t k = 0; k < pics.size(); k++) {
        const Decoded want = decode(wholes[k].data(), wholes[k].size()), have = decode(got[k].data(), got[k].size());
        EXPECT_TRUE(!want.rgb.empty() && want.rgb == have.rgb) << "capture " << k + 1;
    }
}

TEST(Encode, StripRows) {
    struct Case {
        int32_t w, h;
        unsigned threads;
        int32_t want;
    } cases[] = {
        {1920, 1080, 2, 192}, {1600, 900, 2, 160}, {960, 540, 2, 96}, {1920, 1080, 4, 96},
        {640, 96, 2, 32},     // six rows of blocks: strips of the smallest height
        {1920, 1080, 1, 0},   // one thread: nothing to share
        {64, 48, 2, 0},       // too small to cut
        {65000, 4000, 2, 256}, // 4063 blocks a row: the restart interval allows 16 rows of blocks
    };
    for (const auto& c : cases) EXPECT_EQ(stripRows(c.w, c.h, c.threads), c.want) << c.w << "x" << c.h;
}

TEST(Encode, WorkerCount) {
    struct Case {
        unsigned p, want;
    } cases[] = {{1, 2}, {2, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {64, 4}};
    for (const auto& c : cases) EXPECT_EQ(encodeWorkerCount(c.p), c.want) << c.p;
}

}  // namespace
}  // namespace zc
