// The portal's PipeWire stream. Frames come on PipeWire's own thread, in buffers the compositor
// wants back, so each frame's changed part is copied out at once into the stream mirror; the
// capture task takes pictures from the mirror. A worker thread runs the portal conversation and
// watches the session, and starts it all again when the stream ends.
#include "host/picture/grab_wayland.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/core/log.h"
#include "host/picture/screencast_portal.h"
#include "host/picture/stream_mirror.h"

namespace zc {

namespace {

// The largest pointer image asked for beside the frames.
constexpr int kPointerMax = 256;

// Maps the x and A variants of a byte order to one StreamPixels value; any other format returns
// false and leaves order untouched.
bool streamOrder(uint32_t format, StreamPixels& order) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: order = StreamPixels::bgrx; return true;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: order = StreamPixels::rgbx; return true;
        default: return false;
    }
}

// One connection to the stream a grant names, alive until destroyed.
class PipeWireStream {
public:
    // Each failure calls end() with a reason, so ended() turns true and the worker stops pumping.
    // Before the descriptor is handed to PipeWire, the constructor closes it itself.
    PipeWireStream(const PortalGrant& g, StreamMirror& mirror, std::function<void()> notify)
        : mirror_(mirror), notify_(std::move(notify)), node_(g.node), metadataCursor_(g.cursor == PortalCursor::metadata) {
        static std::once_flag once;
        // pw_init runs once per process, even when several streams are built on different threads.
        std::call_once(once, [] { pw_init(nullptr, nullptr); });
        loop_ = pw_thread_loop_new("zc-screen", nullptr);
        if (!loop_) {
            ::close(g.pipewireFd);
            end("no PipeWire loop");
            return;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_ || pw_thread_loop_start(loop_) < 0) {
            ::close(g.pipewireFd);
            end("no PipeWire context");
            return;
        }
        // The loop thread already runs, so the objects are set up under its lock; without the
        // lock, callbacks could see them half built.
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect_fd(context_, g.pipewireFd, nullptr, 0);  // owns the descriptor now
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            end("cannot connect to the stream's PipeWire");
            return;
        }
        // One static events table serves every instance; `this` goes in as the callback data.
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* self, uint32_t id, int, int res, const char* message) {
                // Only errors on the core object itself end the stream; errors on other proxies
                // are ignored.
                if (id == PW_ID_CORE)
                    static_cast<PipeWireStream*>(self)->end(fmt::format("PipeWire: {} ({})", message ? message : "error", spa_strerror(res)));
            };
            return e;
        }();
        pw_core_add_listener(core_, &coreHook_, &coreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global_remove = [](void* self, uint32_t id) {
                auto* s = static_cast<PipeWireStream*>(self);
                // The portal's node disappearing from the registry means the compositor stopped
                // sharing that monitor.
                if (id == s->node_) s->end("the shared monitor's stream went away");
            };
            return e;
        }();
        if (registry_) pw_registry_add_listener(registry_, &registryHook_, &registryEvents, this);

        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr);
        stream_ = pw_stream_new(core_, "Zephyrcast screen", props);
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            // UNCONNECTED is also the state before the first connection, so it counts as an end
            // only after STREAMING was reached.
            e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
                auto* s = static_cast<PipeWireStream*>(self);
                if (state == PW_STREAM_STATE_ERROR) s->end(std::string("stream error: ") + (error ? error : "unknown"));
                if (state == PW_STREAM_STATE_STREAMING) s->streaming_ = true;
                if (state == PW_STREAM_STATE_UNCONNECTED && s->streaming_) s->end("the stream was disconnected");
            };
            e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
                static_cast<PipeWireStream*>(self)->formatChanged(id, param);
            };
            e.process = [](void* self) { static_cast<PipeWireStream*>(self)->process(); };
            return e;
        }();
        if (!stream_) {
            pw_thread_loop_unlock(loop_);
            end("cannot make a PipeWire stream");
            return;
        }
        pw_stream_add_listener(stream_, &streamHook_, &streamEvents, this);

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // The grant's size is only the preferred value within 1 to 16384; a missing size asks for
        // 1920x1080.
        spa_rectangle size{uint32_t(g.width > 0 ? g.width : 1920), uint32_t(g.height > 0 ? g.height : 1080)};
        spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
        // The rate prefers 60 frames per second but accepts anything from 0 to 1000.
        spa_fraction rate{60, 1}, minRate{0, 1}, maxRate{1000, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
        // AUTOCONNECT links to node_ directly, and MAP_BUFFERS has PipeWire map memfd and DMA-BUF
        // data so that d.data can be read in process().
        const int r = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_,
                                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(loop_);
        if (r < 0) end(fmt::format("cannot connect to the stream ({})", spa_strerror(r)));
    }

    // The loop thread stops first so that no callback runs while the objects go away; the rest are
    // destroyed in reverse order of creation, and members left null by a failed constructor are
    // skipped.
    ~PipeWireStream() {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }

    bool ended() const { return ended_.load(); }
    // Called from the worker thread while PipeWire's thread may write, hence the lock.
    std::string reason() const {
        std::lock_guard<std::mutex> g(reasonLock_);
        return reason_;
    }
    std::string formatText() const {
        std::lock_guard<std::mutex> g(reasonLock_);
        return format_;
    }

private:
    // The first reason wins; later ones are dropped. ended_ is set after the reason is stored, so
    // a reader that sees ended() finds a reason.
    void end(std::string why) {
        {
            std::lock_guard<std::mutex> g(reasonLock_);
            if (reason_.empty()) reason_ = std::move(why);
        }
        ended_ = true;
    }

    // Runs on PipeWire's thread when the format is fixed. A null param or a non-video format is
    // ignored, and an unreadable pixel order ends the stream. Otherwise it records the size and
    // order and answers with buffer types, header meta, 1 to 16 damage regions and, with metadata
    // cursors, cursor meta.
    void formatChanged(uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw raw{};
        if (spa_format_video_raw_parse(param, &raw) < 0) return;
        StreamPixels order = StreamPixels::bgrx;
        if (!streamOrder(raw.format, order)) {
            end("the stream's pixel format cannot be read");
            return;
        }
        order_ = order;
        width_ = int32_t(raw.size.width);
        height_ = int32_t(raw.size.height);
        {
            std::lock_guard<std::mutex> g(reasonLock_);
            format_ = fmt::format("{}x{} {}", width_, height_,
                                  raw.format == SPA_VIDEO_FORMAT_BGRx   ? "BGRx"
                                  : raw.format == SPA_VIDEO_FORMAT_BGRA ? "BGRA"
                                  : raw.format == SPA_VIDEO_FORMAT_RGBx ? "RGBx"
                                                                        : "RGBA");
        }

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[4];
        uint32_t n = 0;
        // Shared memory, or a DMA-BUF the stream maps for us (a linear one; no modifiers are offered).
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
        params[n++] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1, sizeof(spa_meta_region) * 16)));
        if (metadataCursor_) {
            // A cursor header and a bitmap header, plus 256 * 256 * 4 = 262144 bytes for the
            // largest pointer image; least allows a 1x1 image.
            const int most = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kPointerMax * kPointerMax * 4);
            const int least = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 1 * 1 * 4);
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(most, least, most)));
        }
        pw_stream_update_params(stream_, params, n);
    }

    // Every buffer waiting is taken: their damage adds up, and the newest one's pixels hold all of it.
    void process() {
        pw_buffer* newest = nullptr;
        Damage damage = Damage::nothing();
        // readPointer runs before the pixel check, so a buffer that only carries a pointer move
        // still updates the pointer.
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
            spa_buffer* buf = b->buffer;
            if (metadataCursor_) readPointer(buf);
            const bool hasPixels = buf->n_datas > 0 && buf->datas[0].chunk && buf->datas[0].chunk->size > 0 &&
                                   !(buf->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
            auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
            // Empty or corrupted buffers go straight back to the compositor, and their damage is
            // not counted.
            if (!hasPixels || (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))) {
                pw_stream_queue_buffer(stream_, b);
                continue;
            }
            damage.merge(damageOf(buf));
            // Only one buffer is held at a time: the previous newest goes back as soon as a newer
            // valid one arrives.
            if (newest) pw_stream_queue_buffer(stream_, newest);
            newest = b;
        }
        if (newest) {
            const spa_data& d = newest->buffer->datas[0];
            if (d.data) {
                // A zero or negative chunk stride is taken as tightly packed rows.
                const int32_t stride = d.chunk->stride > 0 ? d.chunk->stride : width_ * 4;
                // The last row needs only width * 4 bytes, not a full stride: for 1920x1080 with
                // stride 7680, need is 7680 * 1079 + 7680 = 8294400.
                const size_t need = size_t(stride) * size_t(height_ > 0 ? height_ - 1 : 0) + size_t(width_) * 4;
                // The offset is compared first so that maxsize - offset cannot wrap; a frame that
                // does not fit is dropped, but its buffer is still returned.
                if (d.chunk->offset <= d.maxsize && need <= d.maxsize - d.chunk->offset)
                    mirror_.frame(static_cast<const uint8_t*>(d.data) + d.chunk->offset, size_t(stride), width_, height_, order_, damage);
            } else if (!unmapped_) {
                // Logged once per stream, not on every frame.
                unmapped_ = true;
                logLine("Wayland screen: the stream's buffers cannot be mapped (a DMA-BUF without a mapping)");
            }
            pw_stream_queue_buffer(stream_, newest);
        }
        // The damage callback runs only when mirror_.changed() reports true after this batch.
        if (mirror_.changed() && notify_) notify_();
    }

    // A buffer without damage meta counts as fully changed. The region list ends at the first
    // invalid entry; a region at 10,20 sized 100x50 becomes the rectangle 10,20 to 110,70.
    static Damage damageOf(spa_buffer* buf) {
        spa_meta* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
        if (!m) return Damage::everything();
        Damage d = Damage::nothing();
        spa_meta_region* r = nullptr;
        spa_meta_for_each(r, m) {
            if (!spa_meta_region_is_valid(r)) break;
            d.add(PixelRect{r->region.position.x, r->region.position.y, r->region.position.x + int32_t(r->region.size.width),
                            r->region.position.y + int32_t(r->region.size.height)});
        }
        // A frame that says it changed nothing but still came: not trusted.
        return d.none() ? Damage::everything() : d;
    }

    // The position is reported on each valid cursor meta, and the image only when the bitmap lies
    // past the header, has a known order, measures 1 to 256 per side and its stride covers a row.
    // Otherwise a null image is passed.
    void readPointer(spa_buffer* buf) {
        auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!c || !spa_meta_cursor_is_valid(c)) return;
        PointerImage image;
        bool haveImage = false;
        if (c->bitmap_offset >= sizeof(spa_meta_cursor)) {
            auto* bm = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
            StreamPixels order = StreamPixels::bgrx;
            if (bm->format != 0 && streamOrder(bm->format, order) && bm->size.width > 0 && bm->size.height > 0 &&
                bm->size.width <= kPointerMax && bm->size.height <= kPointerMax && bm->stride >= int32_t(bm->size.width * 4)) {
                image.width = int32_t(bm->size.width);
                image.height = int32_t(bm->size.height);
                image.hotX = c->hotspot.x;
                image.hotY = c->hotspot.y;
                image.rgba.resize(size_t(image.width) * size_t(image.height) * 4);
                const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
                for (int32_t y = 0; y < image.height; y++) {
                    const uint8_t* s = px + size_t(y) * size_t(bm->stride);
                    uint8_t* d = image.rgba.data() + size_t(y) * size_t(image.width) * 4;
                    for (int32_t x = 0; x < image.width; x++, s += 4, d += 4) {
                        // BGR bytes are swapped into RGBA: a BGRx pixel 10,20,30,x becomes
                        // 30,20,10,255.
                        const bool bgr = order == StreamPixels::bgrx;
                        d[0] = bgr ? s[2] : s[0];
                        d[1] = s[1];
                        d[2] = bgr ? s[0] : s[2];
                        // An x format has no alpha: the whole image shows.
                        d[3] = bm->format == SPA_VIDEO_FORMAT_BGRx || bm->format == SPA_VIDEO_FORMAT_RGBx ? 255 : s[3];
                    }
                }
                haveImage = true;
            }
        }
        mirror_.pointer(true, c->position.x, c->position.y, haveImage ? &image : nullptr);
    }

    // mirror_ belongs to the PortalGrabber, whose work() keeps each stream inside a block, so the
    // mirror outlives every stream.
    StreamMirror& mirror_;
    std::function<void()> notify_;
    uint32_t node_;
    bool metadataCursor_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreHook_{}, registryHook_{}, streamHook_{};
    // Written by PipeWire's thread only, between format changes and frames.
    StreamPixels order_ = StreamPixels::bgrx;
    int32_t width_ = 0, height_ = 0;
    // streaming_ and unmapped_ are touched only on PipeWire's thread.
    bool streaming_ = false;
    bool unmapped_ = false;
    // Written on PipeWire's thread, polled by the worker between pumps.
    std::atomic<bool> ended_{false};
    mutable std::mutex reasonLock_;
    std::string reason_, format_;
};

class PortalGrabber : public WaylandGrabber {
public:
    // The worker starts at once, so the first portal request goes out during construction.
    explicit PortalGrabber(WaylandScreenHooks hooks) : hooks_(std::move(hooks)) {
        worker_ = std::thread([this] { work(); });
    }

    // stop_ is set under the lock so that a pause() about to wait cannot miss the wake-up; join
    // waits for work() to leave its loop.
    ~PortalGrabber() override {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    // The index is ignored. The status is set only when it differs: the capturing text while a
    // picture comes from a live stream, and the dialog text while the portal asks and no picture
    // exists. With no picture, the status text becomes the error.
    Grab grab(int64_t) override {
        Grab g = mirror_.take();
        const bool live = live_.load();
        if (g.pic && live && captureStatusText() != kPortalCapturingText) setCaptureStatus(kPortalCapturingText);
        if (!g.pic && portal_.asking() && captureStatusText() != kPortalDialogText) setCaptureStatus(kPortalDialogText);
        if (!g.pic) g.error = statusWhenNone();
        return g;
    }

    bool tracksDamage() const override { return true; }

    // Locked because poke() reads notify_ from PipeWire's and the worker's threads.
    void onDamage(std::function<void()> notify) override {
        std::lock_guard<std::mutex> g(lock_);
        notify_ = std::move(notify);
    }

    // haveGrant_ is never cleared, so the name stays once a grant was ever given.
    std::string methodName() const override { return haveGrant_.load() ? "Wayland portal" : ""; }

    RemoteDesktopDevices& devices() override { return portal_; }

private:
    void log(const std::string& line) {
        if (hooks_.log)
            hooks_.log(line);
        else
            logLine(line);
    }

    std::string statusWhenNone() {
        const std::string s = captureStatusText();
        return s.empty() ? "no picture from the screen stream yet" : s;
    }

    // The callback is copied under the lock and called outside it, so the callback can call
    // onDamage without deadlocking.
    void poke() {
        std::function<void()> n;
        {
            std::lock_guard<std::mutex> g(lock_);
            n = notify_;
        }
        if (n) n();
    }

    // Waits up to `d`; false once the grabber is being destroyed.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> g(lock_);
        // The predicate makes a stop set before the wait return at once and makes spurious
        // wake-ups keep waiting.
        wake_.wait_for(g, d, [this] { return stop_.load(); });
        return !stop_;
    }

    void say(const std::string& status, bool toLog = true) {
        setCaptureStatus(status);
        if (toLog) log("Wayland screen: " + status);
        poke();
    }

    // Loops until stop_: asks the portal, retries failures with a pause that doubles from 1 s to
    // at most 30 s, streams while the grant lasts, then closes the session, pauses 2 s and asks
    // again. A refusal returns for good.
    void work() {
        std::chrono::milliseconds backoff{1000};
        std::string lastFailure;
        while (!stop_) {
            const std::string token = hooks_.loadToken ? hooks_.loadToken() : "";
            // With no token the portal is expected to show its dialog, so the status says so
            // before asking.
            if (token.empty()) setCaptureStatus(kPortalDialogText);
            PortalGrant grant;
            std::string why;
            const PortalOutcome o = portal_.start(token, stop_, grant, why);
            if (o == PortalOutcome::stopped) break;
            if (o == PortalOutcome::refused) {
                say("screen sharing was refused in the dialog on the PC: restart Zephyrcast to be asked again");
                return;
            }
            if (o == PortalOutcome::failed) {
                const std::string text = "cannot capture the screen: " + why;
                // The same trouble again is not logged again while it lasts.
                say(text + fmt::format(" (trying again in {} s)", backoff.count() / 1000), text != lastFailure);
                lastFailure = text;
                if (!pause(backoff)) break;
                backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
                continue;
            }
            lastFailure.clear();
            // The token is saved only when it is non-empty and differs from the one loaded.
            if (!grant.restoreToken.empty() && grant.restoreToken != token && hooks_.saveToken) hooks_.saveToken(grant.restoreToken);
            log(fmt::format("Wayland screen: the portal shares a monitor (stream {}, {}x{}, pointer {}, {}){}", grant.node,
                            grant.width, grant.height,
                            grant.cursor == PortalCursor::embedded   ? "in the picture"
                            : grant.cursor == PortalCursor::metadata ? "drawn by the host"
                                                                     : "not shown",
                            grant.devices ? "pointer and keyboard through the portal" : "no input through the portal",
                            grant.restoreToken.empty() ? "; it gave no restore token, so the next start asks again" : ""));
            haveGrant_ = true;
            say("screen sharing granted: waiting for the stream's first picture", false);
            std::string ended;
            {
                // Built in its own block so that its destructor tears down the PipeWire connection
                // before portal_.close() ends the session.
                PipeWireStream stream(grant, mirror_, [this] { poke(); });
                live_ = true;
                bool formatLogged = false;
                // The loop leaves on stop, when the stream reports an end, or when
                // portal_.pump(100) returns false.
                while (!stop_ && !stream.ended() && portal_.pump(100)) {
                    if (!formatLogged && !stream.formatText().empty()) {
                        log("Wayland screen: stream format " + stream.formatText());
                        formatLogged = true;
                    }
                }
                live_ = false;
                if (stop_) break;
                // With no stream end recorded, the loop can only have left because pump returned
                // false.
                ended = stream.ended() ? stream.reason() : "the portal ended the session";
            }
            portal_.close();
            // What viewers have stays on their screens; the status says why nothing new comes.
            say("the screen stream ended (" + ended + "): asking the portal again");
            // A session that did stream resets the failure pause to 1 s.
            backoff = std::chrono::milliseconds(1000);
            if (!pause(std::chrono::milliseconds(2000))) break;
        }
        portal_.close();
    }

    WaylandScreenHooks hooks_;
    ScreenCastPortal portal_;
    StreamMirror mirror_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> live_{false}, haveGrant_{false};
    std::function<void()> notify_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<WaylandGrabber> waylandGrabber(WaylandScreenHooks hooks) { return std::make_unique<PortalGrabber>(std::move(hooks)); }

}  // namespace zc
