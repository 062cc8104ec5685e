/*
 * Implements SoundServer over the PulseAudio client library. The constructor makes either a
 * threaded event loop or one the caller drives. ready() replaces a context that is not ready with
 * a new, connected one. Queries and stream waits sleep in wait() until a callback calls wake() or
 * the connection changes state. Each reply lands in a small struct on the caller's stack, filled
 * by a lambda under the lock, so that struct must outlive the awaited operation.
 */
#include "host/audio/sound_server.h"

#include <algorithm>
#include <stdexcept>

namespace zc {

namespace {

// Every context or stream state change wakes all waiters, so ready(), await() and awaitStream()
// recheck their condition after any transition, including failure.
void onStateChange(pa_context*, void* server) { static_cast<SoundServer*>(server)->wake(); }
void onStreamState(pa_stream*, void* server) { static_cast<SoundServer*>(server)->wake(); }

}  // namespace

// With Events::caller no thread starts and loop_ stays null, so lock() and unlock() do nothing and
// the caller's own wait() or iterate() drives the loop.
SoundServer::SoundServer(std::string client, Events events) : client_(std::move(client)) {
    if (events == Events::caller) {
        callerLoop_ = pa_mainloop_new();
        if (!callerLoop_) throw std::runtime_error("cannot make a sound server connection's event loop");
        return;
    }
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
        if (loop_) pa_threaded_mainloop_free(loop_);
        throw std::runtime_error("cannot start the sound server connection's thread");
    }
}

SoundServer::~SoundServer() {
    lock();
    if (ctx_) {
        // Callbacks are cleared before disconnecting, so none reaches this object while it is torn
        // down.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
    }
    unlock();
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    if (callerLoop_) pa_mainloop_free(callerLoop_);
}

void SoundServer::lock() {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}
void SoundServer::unlock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}
void SoundServer::wait() {
    if (loop_) pa_threaded_mainloop_wait(loop_);
    else pa_mainloop_iterate(callerLoop_, 1, nullptr);
}
void SoundServer::wake() {
    // The caller's own loop returns from its wait by itself once it has handled an event.
    if (loop_) pa_threaded_mainloop_signal(loop_, 0);
}

// A failing prepare or poll reports 0 handled, and a negative dispatch result is clamped to 0;
// with an 8000 µs limit and nothing arriving, this returns 0 after about 8 ms.
int SoundServer::iterate(std::chrono::microseconds limit) {
    if (pa_mainloop_prepare(callerLoop_, int(limit.count())) < 0) return 0;
    if (pa_mainloop_poll(callerLoop_) < 0) return 0;
    return std::max(0, pa_mainloop_dispatch(callerLoop_));
}

uint32_t SoundServer::errorCode() const {
    // Without a context this reports connection refused, and an errno of 0 becomes PA_ERR_UNKNOWN,
    // so the code is never 0.
    const int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_CONNECTIONREFUSED;
    return e > 0 ? uint32_t(e) : uint32_t(PA_ERR_UNKNOWN);
}

std::string SoundServer::errorText() const { return pa_strerror(int(errorCode())); }

bool SoundServer::ready(std::string& why, uint32_t& code) {
    // A ready context is reused; any other one, whether failed, terminated or still connecting
    // from an earlier call, is dropped and replaced.
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
    if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
    }
    ctx_ = pa_context_new(loop_ ? pa_threaded_mainloop_get_api(loop_) : pa_mainloop_get_api(callerLoop_),
                          client_.c_str());
    if (!ctx_) {
        why = "cannot make a sound server connection";
        code = PA_ERR_INTERNAL;
        return false;
    }
    // The count rises even if this attempt then fails, so any new context means subscriptions must
    // be made again.
    ++generation_;
    pa_context_set_state_callback(ctx_, onStateChange, this);
    // No autospawn: a desktop without a sound server gets no sound rather than a server the
    // host started behind the user's back.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        code = errorCode();
        why = "cannot reach the sound server: " + errorText();
        return false;
    }
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(ctx_);
        if (st == PA_CONTEXT_READY) return true;
        // FAILED and TERMINATED fail PA_CONTEXT_IS_GOOD and end the loop; the intermediate
        // connecting states keep it waiting.
        if (!PA_CONTEXT_IS_GOOD(st)) {
            code = errorCode();
            why = "cannot reach the sound server: " + errorText();
            return false;
        }
        wait();
    }
}

bool SoundServer::await(pa_operation* op) {
    if (!op) return false;
    // The connection's state callback wakes this wait too, so a server that goes away cancels
    // the operation instead of leaving the caller asleep.
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(op);
    return st == PA_OPERATION_DONE;
}

namespace {

struct ServerInfoReply {
    SoundServer* server;
    std::string sink;
};

struct SinkInfoReply {
    SoundServer* server;
    SoundServer::SinkInfo* out;
    bool found = false;
};

}  // namespace

std::string SoundServer::defaultSink() {
    ServerInfoReply r{this, {}};
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
        auto* r = static_cast<ServerInfoReply*>(ud);
        // default_sink_name is null when the server has no default sink, which leaves the result
        // empty.
        if (i && i->default_sink_name) r->sink = i->default_sink_name;
        r->server->wake();
    };
    await(pa_context_get_server_info(ctx_, cb, &r));
    return r.sink;
}

bool SoundServer::sinkInfo(const std::string& sink, SinkInfo& out) {
    SinkInfoReply r{this, &out};
    // The callback runs for the sink with eol 0, then once more with eol set; only the first fills
    // `out`, and each run wakes the waiter.
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* r = static_cast<SinkInfoReply*>(ud);
        if (eol == 0 && i) {
            r->out->monitor = i->monitor_source_name ? i->monitor_source_name : "";
            r->out->description = i->description ? i->description : "";
            r->found = true;
        }
        r->server->wake();
    };
    await(pa_context_get_sink_info_by_name(ctx_, sink.c_str(), cb, &r));
    // A sink without a monitor counts as not found.
    return r.found && !out.monitor.empty();
}

bool SoundServer::awaitStream(pa_stream* s) {
    pa_stream_set_state_callback(s, onStreamState, this);
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(st)) return false;
        wait();
    }
}

void endStream(pa_stream*& s) {
    if (!s) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    // Nulling the caller's pointer makes a second call do nothing.
    s = nullptr;
}

}  // namespace zc
