// System sound on Linux: the default sink's monitor, recorded through the sound server as
// 48 kHz stereo float, so the server does any resampling and the conversion only narrows it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "host/audio/pulse_backends.h"
#include "host/audio/sound_server.h"
#include "host/audio/system_audio.h"
#include "host/core/log.h"
#include "host/core/state.h"
#include "host/input/text.h"

namespace zc {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 2 * sizeof(float);
// The latency asked of the recording (10 ms), about what the Windows loopback gives per packet.
// The pieces the server sends are as long as the sink plays them, which its players decide.
constexpr uint32_t kFragmentBytes = kRate / 100 * kFrameBytes;

// Rounds of the connection's events handled after each wait; each takes everything that has
// arrived by then, so more than one is rare.
constexpr int kMostEventRounds = 16;

class PulseCapture final : public LoopbackCapture {
public:
    // `open` is the source's note of the capture it has open, cleared when this one goes.
    PulseCapture(SoundServer& server, pa_stream* s, pa_stream*& open) : server_(server), s_(s), open_(open) {
        open_ = s_;
    }
    ~PulseCapture() override {
        server_.lock();
        open_ = nullptr;
        endStream(s_);
        server_.unlock();
    }

    // Each call into the client library costs a system call or two, for each piece of sound
    // the server sends (every few milliseconds): a piece is looked at once, when its size is
    // asked, and lent from there.
    CaptureStatus nextPacketSize(uint32_t& frames) override {
        if (!peeked_) {
            server_.lock();
            // Fails only once the stream is gone for good (its sink removed, the server lost):
            // then only a new stream brings sound again.
            const bool ok = pa_stream_peek(s_, &data_, &bytes_) >= 0;
            server_.unlock();
            if (!ok) return {server_.errorCode(), true};
            peeked_ = bytes_ > 0;
        }
        frames = uint32_t(bytes_ / kFrameBytes);
        return {};
    }

    CaptureStatus getBuffer(LoopbackPacket& p) override {
        uint32_t frames = 0;
        if (CaptureStatus st = nextPacketSize(frames); !st.ok()) return st;
        // A hole in the recording (the server lost some sound) comes without data: silence.
        p.data = static_cast<const uint8_t*>(data_);
        p.frames = frames;
        p.flags = data_ ? 0 : kPacketSilent;
        return {};
    }

    void releaseBuffer(uint32_t) override {
        if (!peeked_) return;  // nothing was peeked: there is nothing to drop
        peeked_ = false;
        data_ = nullptr;
        bytes_ = 0;
        server_.lock();
        pa_stream_drop(s_);
        server_.unlock();
    }

private:
    SoundServer& server_;
    pa_stream* s_;
    pa_stream*& open_;
    bool peeked_ = false;  // data_ and bytes_ hold a piece that is still to be dropped
    const void* data_ = nullptr;
    size_t bytes_ = 0;
};

// Opens recordings of whichever sink is the default, and hears from the server when the user
// picks another one. Only the audio task uses it, so the connection's events are handled in the
// task's own cycle, and no other thread wakes for the sound that arrives.
class PulseSource final : public LoopbackSource {
public:
    PulseSource() : server_("Zephyrcast system sound", SoundServer::Events::caller) {}

    bool awaitPackets(std::optional<std::chrono::milliseconds> limit, Wake& wake, const DoneSignal* stop) override {
        // Polled, as on Windows: the sound the server sent meanwhile is taken in one go, which
        // wakes the task far less often than the server's pieces of sound come. The server's
        // notices are read after the wait too: with nothing open a new default sink matters only
        // to the next open, which asks the server itself, and during a reopen's wait (a second
        // at most) the reopen finds the new sink as well.
        // Before a long sleep, what the cycle asked of the server goes out: the connection's
        // traffic moves only while its events are handled, and a capture just closed would
        // otherwise stay recorded until the next viewer came.
        if (!limit || *limit > kAudioPoll) handleEvents();
        if (LoopbackSource::awaitPackets(limit, wake, stop)) return true;
        handleEvents();
        return false;
    }

    std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure& why) override {
        server_.lock();
        auto cap = openLocked(info, why);
        server_.unlock();
        return cap;
    }

    bool defaultChanged() override { return changed_.exchange(false); }

private:
    void handleEvents() {
        for (int i = 0; i < kMostEventRounds && server_.iterate(std::chrono::microseconds(0)) > 0; ++i) {
        }
    }

    std::unique_ptr<LoopbackCapture> openLocked(LoopbackInfo& info, OpenFailure& why) {
        if (!server_.ready(why.what, why.code)) return nullptr;
        if (subscribed_ != server_.generation()) subscribe();
        // The server answers in the order it was asked: the answers to questions asked before
        // this one tell nothing newer than it, and a change they show is met by this open.
        ignoreUntil_ = asked_;
        const std::string sink = server_.defaultSink();
        sink_ = sink;
        SoundServer::SinkInfo si;
        if (sink.empty() || !server_.sinkInfo(sink, si)) {
            why.what = "no default output";
            why.code = server_.errorCode();
            return nullptr;
        }
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
        pa_stream* s = pa_stream_new(server_.context(), "System sound for the headset", &format, nullptr);
        if (!s) {
            why.what = "cannot make a recording stream";
            why.code = server_.errorCode();
            return nullptr;
        }
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = kFragmentBytes;
        // Pinned to this sink's monitor: when the sink goes, the stream ends and the capture
        // is opened afresh on the new default instead of being moved somewhere by the server.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s, si.monitor.c_str(), &attr, flags) < 0 || !server_.awaitStream(s)) {
            why.what = "cannot record " + si.monitor;
            why.code = server_.errorCode();
            endStream(s);
            return nullptr;
        }
        logf("audio: recording \"{}\" ({})", si.description, si.monitor);
        info.format = CaptureFormat{kRate, 2, 32};
        info.device = utf8ToUtf16(si.description);
        return std::make_unique<PulseCapture>(server_, s, open_);
    }

    // Under the lock: server events tell of a new default sink.
    void subscribe() {
        subscribed_ = server_.generation();
        asked_ = answered_ = ignoreUntil_ = 0;  // the old connection's questions died with it
        pa_context_set_subscribe_callback(server_.context(), onEvent, this);
        pa_operation* op = pa_context_subscribe(server_.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* self) {
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        // Callbacks must not wait: ask for the server's settings and compare when they come.
        pa_operation* op = pa_context_get_server_info(c, onServerInfo, self);
        if (!op) return;
        ++static_cast<PulseSource*>(self)->asked_;
        pa_operation_unref(op);
    }

    static void onServerInfo(pa_context*, const pa_server_info* i, void* ud) {
        auto* self = static_cast<PulseSource*>(ud);
        if (++self->answered_ <= self->ignoreUntil_ || !i) return;
        const std::string now = i->default_sink_name ? i->default_sink_name : "";
        if (now != self->sink_) {
            self->sink_ = now;
            self->changed_.store(true);
        }
    }

    SoundServer server_;
    pa_stream* open_ = nullptr;  // the open capture's stream
    std::string sink_;          // under the lock: the default sink as last seen
    uint64_t subscribed_ = 0;   // under the lock: the connection the subscription was made on
    // Under the lock: the questions about the default sink that events raised, those answered,
    // and how many of the first ones an open has made moot.
    uint64_t asked_ = 0, answered_ = 0, ignoreUntil_ = 0;
    std::atomic<bool> changed_{false};
};

}  // namespace

std::unique_ptr<LoopbackSource> makePulseSource() { return std::make_unique<PulseSource>(); }

void audioLoop() {
    audioGuard([] {
        // A previous run that ended without cleaning up left its microphone behind.
        removeStaleMicrophone();
        PulseSource source;
        runSystemAudio(source, auxHub(), HostState.clients, HostState.clientsWake);
    });
}

}  // namespace zc
