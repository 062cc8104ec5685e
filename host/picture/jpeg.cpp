#include "host/picture/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/picture/pool.h"
#include "host/picture/trace.h"

namespace zc {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (buf_) tjFree(buf_);
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

size_t JpegEncoder::encode(const YccView& v, int q) {
    if (!handle_ || v.width <= 0 || v.height <= 0) return 0;
    unsigned long need = tjBufSize(v.width, v.height, TJSAMP_420);
    if (need > cap_) {
        if (buf_) tjFree(buf_);
        buf_ = tjAlloc(int(need));
        cap_ = buf_ ? need : 0;
        if (!buf_) return 0;
    }
    const unsigned char* planes[3] = {v.y, v.cb, v.cr};
    int strides[3] = {v.strideY, v.strideC, v.strideC};
    unsigned char* out = buf_;
    unsigned long size = cap_;
    if (tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), planes, v.width, strides, v.height, TJSAMP_420,
                                &out, &size, q, TJFLAG_NOREALLOC) != 0)
        return 0;
    return size_t(size);
}

namespace {
std::mutex g_poolMx;
std::vector<std::unique_ptr<JpegEncoder>> g_pool;
}  // namespace

PooledEncoder::PooledEncoder() {
    {
        std::lock_guard<std::mutex> g(g_poolMx);
        if (!g_pool.empty()) {
            enc_ = std::move(g_pool.back());
            g_pool.pop_back();
        }
    }
    if (!enc_) enc_ = std::make_unique<JpegEncoder>();
}

PooledEncoder::~PooledEncoder() {
    std::lock_guard<std::mutex> g(g_poolMx);
    g_pool.push_back(std::move(enc_));
}

namespace {
Bytes encodeWhole(const YccView& v, int q, size_t headroom) {
    PooledEncoder enc;
    size_t n = enc->encode(v, q);
    if (n == 0) return {};
    Bytes out(headroom + n);
    std::memcpy(out.data() + headroom, enc->data(), n);
    return out;
}
}  // namespace

Bytes encodeJpeg(const YccView& v, int q) { return encodeWhole(v, q, 0); }

int32_t stripRows(int32_t width, int32_t height, unsigned threads) {
    const int32_t mcusPerRow = (width + 15) / 16;
    const int32_t blockRows = (height + 15) / 16;
    // Three strips a thread rather than one or two: a thread that loses its core for a while
    // (to the capture, the network, another program) leaves the others a few short strips to
    // take over instead of one long one to wait for, which cut the end-to-end 99th percentile
    // by a third in the benchmark; each strip costs only its headers and tables.
    const int32_t pieces = int32_t(3 * std::max(threads, 1u));
    if (threads < 2 || blockRows < 4) return 0;
    // Under 32 rows a strip is not worth its own encoder run.
    int32_t perStrip = std::max((blockRows + pieces - 1) / pieces, 2);
    // The restart interval (blocks of 16x16 per strip) is a 16-bit field.
    perStrip = std::min(perStrip, 65535 / std::max(mcusPerRow, 1));
    if (perStrip < 1) return 0;
    return perStrip * 16;
}

namespace {

// Where a strip's entropy-coded data lies in its JPEG: after the start-of-scan header, up to
// the end-of-image marker. Also finds the frame header, whose height field the joined picture
// rewrites. False for anything but the plain layout the encoder writes.
struct StripLayout {
    size_t sof = 0, sos = 0, data = 0, end = 0;
};
bool layoutOf(const uint8_t* p, size_t n, StripLayout& out) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        const size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
        if (len < 2 || i + 2 + len > n) return false;
        if (marker == 0xC0) {
            if (len < 8) return false;
            out.sof = i;
        } else if (marker == 0xDD) {
            return false;  // restart markers already: not ours to join
        } else if (marker == 0xDA) {
            out.sos = i;
            out.data = i + 2 + len;
            out.end = n - 2;
            return out.sof != 0 && out.data <= out.end;
        }
        i += 2 + len;
    }
    return false;
}

}  // namespace

namespace {

// The joined picture's header: that of a strip `p` laid out as `l`, its frame height made the
// whole picture's, and the restart interval of one strip of `rows` rows just before the scan.
Bytes joinedHeader(const uint8_t* p, const StripLayout& l, int32_t width, int32_t height, int32_t rows) {
    const uint32_t interval = uint32_t((width + 15) / 16) * uint32_t(rows / 16);
    Bytes h(l.data + 6);
    std::memcpy(h.data(), p, l.sos);
    h[l.sof + 5] = uint8_t(height >> 8);
    h[l.sof + 6] = uint8_t(height);
    const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(interval >> 8), uint8_t(interval)};
    std::memcpy(h.data() + l.sos, dri, 6);
    std::memcpy(h.data() + l.sos + 6, p + l.sos, l.data - l.sos);
    return h;
}

// Strip i's restart marker, or the end of the picture after the last one.
void putMarker(uint8_t*& p, size_t i, size_t strips) {
    p[0] = 0xFF;
    p[1] = i + 1 == strips ? uint8_t(0xD9) : uint8_t(0xD0 + i % 8);
    p += 2;
}

}  // namespace

Bytes encodeInStrips(const YccView& v, int q, int32_t rows, uint64_t order,
                     const std::function<void(int32_t, int32_t)>& fill, size_t headroom) {
    if (v.width <= 0 || v.height <= 0) return {};
    if (rows <= 0 || rows % 16 != 0 || rows >= v.height) {
        if (fill) fill(0, v.height);
        return encodeWhole(v, q, headroom);
    }
    const size_t strips = size_t((v.height + rows - 1) / rows);
    std::vector<PooledEncoder> encoders(strips);
    std::vector<size_t> sizes(strips);
    TaskPool::shared().run(order, strips, [&](size_t i) {
        const int32_t y0 = int32_t(i) * rows, h = std::min(rows, v.height - y0);
        traceMark(order, PictureStage::StripStart, uint32_t(i));
        if (fill) {
            fill(y0, y0 + h);
            traceMark(order, PictureStage::StripConverted, uint32_t(i));
        }
        sizes[i] = encoders[i]->encode(rowsOf(v, y0, h), q);
        traceMark(order, PictureStage::StripEnd, uint32_t(i));
    });
    std::vector<StripLayout> layout(strips);
    size_t total = 0;
    for (size_t i = 0; i < strips; i++) {
        // Not the layout the strips can be joined in: the picture is encoded whole instead.
        if (sizes[i] == 0 || !layoutOf(encoders[i]->data(), sizes[i], layout[i])) return encodeWhole(v, q, headroom);
        total += layout[i].end - layout[i].data + 2;  // data and the marker after it
    }
    const Bytes head = joinedHeader(encoders[0]->data(), layout[0], v.width, v.height, rows);
    // Sized once and written in place: the strips are the only copy between encoder and
    // message.
    Bytes out(headroom + head.size() + total);
    uint8_t* p = out.data() + headroom;
    auto put = [&](const uint8_t* from, size_t n) {
        std::memcpy(p, from, n);
        p += n;
    };
    put(head.data(), head.size());
    for (size_t i = 0; i < strips; i++) {
        put(encoders[i]->data() + layout[i].data, layout[i].end - layout[i].data);
        putMarker(p, i, strips);
    }
    return out;
}

struct StripCache::Entry {
    int32_t width = 0, height = 0;
    int q = 0;
    uint64_t source = 0;
    uint64_t lastUse = 0;
    std::shared_ptr<const Bytes> header;  // joinedHeader for this size and quality
    struct Strip {
        uint64_t seq = 0;                   // the capture its pixels are (still) those of
        std::shared_ptr<const Bytes> data;  // its entropy-coded data alone; null: none yet
    };
    std::vector<Strip> strips;
};

StripCache::StripCache(size_t pictures) : pictures_(std::max<size_t>(pictures, 1)) {}
StripCache::~StripCache() = default;

StripCache::Result StripCache::encode(const YccView& v, int q, uint64_t seq, uint64_t source, const Changed& changed,
                                      const std::function<void(int32_t, int32_t)>& fill, size_t headroom) {
    Result r;
    if (v.width <= 0 || v.height <= 0) return r;
    constexpr int32_t rows = kCachedStripRows;
    const size_t n = size_t((v.height + rows - 1) / rows);
    const auto whole = [&] {
        r.bytes = encodeWhole(v, q, headroom);
        r.strips = r.encoded = r.bytes.empty() ? 0 : 1;
        return std::move(r);
    };
    if (n < 2 || uint32_t((v.width + 15) / 16) * uint32_t(rows / 16) > 65535) {
        if (fill) fill(0, v.height);
        return whole();
    }

    std::shared_ptr<Entry> e;
    std::shared_ptr<const Bytes> header;
    std::vector<Entry::Strip> have;
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& x : entries_)
            if (x->width == v.width && x->height == v.height && x->q == q && x->source == source) e = x;
        if (!e) {
            if (entries_.size() >= pictures_)
                entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                                [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; }));
            e = std::make_shared<Entry>();
            e->width = v.width;
            e->height = v.height;
            e->q = q;
            e->source = source;
            e->strips.resize(n);
            entries_.push_back(e);
        }
        e->lastUse = ++uses_;
        header = e->header;
        have = e->strips;
    }

    // Which strips can be taken as they are: asked once per capture the cached strips come from.
    std::vector<bool> keep(n, false);
    if (header && changed) {
        std::vector<std::pair<uint64_t, std::vector<bool>>> answers;
        for (size_t i = 0; i < n; i++) {
            if (!have[i].data) continue;
            auto a = std::find_if(answers.begin(), answers.end(), [&](const auto& x) { return x.first == have[i].seq; });
            if (a == answers.end()) a = answers.insert(answers.end(), std::make_pair(have[i].seq, changed(have[i].seq)));
            keep[i] = a->second.size() == n && !a->second[i];
        }
    }
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; i++)
        if (!keep[i]) todo.push_back(i);

    std::vector<std::shared_ptr<const Bytes>> made(n);
    std::shared_ptr<const Bytes> madeHeader;
    std::atomic<bool> failed{false};
    if (!todo.empty()) {
        TaskPool::shared().run(seq, todo.size(), [&](size_t k) {
            const size_t i = todo[k];
            const int32_t y0 = int32_t(i) * rows, h = std::min(rows, v.height - y0);
            traceMark(seq, PictureStage::StripStart, uint32_t(i));
            if (fill) {
                fill(y0, y0 + h);
                traceMark(seq, PictureStage::StripConverted, uint32_t(i));
            }
            PooledEncoder enc;
            const size_t size = enc->encode(rowsOf(v, y0, h), q);
            StripLayout l;
            if (size == 0 || !layoutOf(enc->data(), size, l)) {
                failed = true;
            } else {
                made[i] = std::make_shared<const Bytes>(enc->data() + l.data, enc->data() + l.end);
                if (!header && k == 0)
                    madeHeader = std::make_shared<const Bytes>(joinedHeader(enc->data(), l, v.width, v.height, rows));
            }
            traceMark(seq, PictureStage::StripEnd, uint32_t(i));
        });
    }
    if (failed) {
        // Not the layout strips can be joined in: the picture is encoded whole, and its rows
        // taken from the cache are filled for that first.
        if (fill)
            for (size_t i = 0; i < n; i++)
                if (keep[i]) fill(int32_t(i) * rows, std::min<int32_t>(int32_t(i + 1) * rows, v.height));
        return whole();
    }
    if (!header) header = madeHeader;

    {
        std::lock_guard<std::mutex> g(m_);
        if (!e->header) e->header = header;
        for (size_t i = 0; i < n; i++) {
            Entry::Strip& s = e->strips[i];
            if (made[i]) {
                // Workers finish out of order: the strip of the newest capture stays.
                if (!s.data || s.seq <= seq) s = {seq, made[i]};
            } else if (s.data == have[i].data && s.seq < seq) {
                // Unchanged up to this capture: it is this capture's strip too, and later ones
                // are asked about the damage since this one, which the record still holds.
                s.seq = seq;
            }
        }
    }

    size_t total = header->size();
    for (size_t i = 0; i < n; i++) total += (made[i] ? made[i]->size() : have[i].data->size()) + 2;
    r.bytes = Bytes(headroom + total);
    uint8_t* p = r.bytes.data() + headroom;
    std::memcpy(p, header->data(), header->size());
    p += header->size();
    for (size_t i = 0; i < n; i++) {
        const Bytes& d = made[i] ? *made[i] : *have[i].data;
        std::memcpy(p, d.data(), d.size());
        p += d.size();
        putMarker(p, i, n);
    }
    r.strips = n;
    r.encoded = todo.size();
    return r;
}

}  // namespace zc
