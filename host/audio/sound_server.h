// The user's sound server (PulseAudio, or PipeWire's pulse server, which speaks the same
// protocol) as the Linux host's sound backends use it: one client connection with its own
// event thread. Included by the _pulse files only.
#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zc {

// One connection, made on demand and made again after the server went away. Every call on the
// context or on a stream of it is made between lock() and unlock(); the connection's callbacks
// run on its event thread with that lock already held, and must not wait.
//
// A connection used by one thread only can do without the event thread (`Events::caller`):
// its events are then handled inside that thread's own waits (wait(), iterate()), so sound that
// arrives costs one wake-up instead of two, and lock() and unlock() do nothing.
class SoundServer {
public:
    enum class Events { ownThread, caller };
    // `client` is the name the server shows for this connection.
    explicit SoundServer(std::string client, Events events = Events::ownThread);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    void lock();
    void unlock();

    // Under the lock: true when connected, connecting first when the connection is not up
    // (a failed or lost one is replaced by a fresh one). On failure `why` says what the server
    // answered and `code` holds its error number (never 0).
    bool ready(std::string& why, uint32_t& code);
    // Under the lock: the connection, or null before the first ready().
    pa_context* context() const { return ctx_; }
    // Under the lock: counts the connections made; a new number means a fresh connection, on
    // which subscriptions must be made again.
    uint64_t generation() const { return generation_; }
    // Under the lock: the server's last error number (never 0) and its words.
    uint32_t errorCode() const;
    std::string errorText() const;

    // Under the lock: waits until `op` has finished (or the connection died), then gives it up.
    // Null `op` (the request could not be sent) returns at once. False when it did not finish.
    bool await(pa_operation* op);
    // Under the lock: sleeps until the event thread wakes this waiter (a callback called wake())
    // or the connection changed state. With Events::caller: handles the next events that come.
    void wait();
    // Events::caller only: waits up to `limit` for events and handles those that came, returning
    // how many were handled (0 when none came).
    int iterate(std::chrono::microseconds limit);
    // From a callback: wakes every wait().
    void wake();
    // A success callback for requests that answer nothing else; its user data is the server.
    // Every awaited request needs a callback that wakes, or its waiter sleeps on.
    static void wakeWhenDone(pa_context*, int, void* server) { static_cast<SoundServer*>(server)->wake(); }

    // Under the lock, the usual questions, answered once the server replied.
    // The name of the default playback device (sink); empty when there is none.
    std::string defaultSink();
    struct SinkInfo {
        std::string monitor;      // the source that records what it plays
        std::string description;  // the name the user sees
    };
    bool sinkInfo(const std::string& sink, SinkInfo& out);

    // Under the lock: waits until `s` is ready to carry sound (true) or has failed (false).
    bool awaitStream(pa_stream* s);

private:
    std::string client_;
    pa_threaded_mainloop* loop_ = nullptr;  // Events::ownThread
    pa_mainloop* callerLoop_ = nullptr;     // Events::caller
    pa_context* ctx_ = nullptr;
    uint64_t generation_ = 0;
};

// Disconnects and gives up a stream, under the lock; null is fine.
void endStream(pa_stream*& s);

}  // namespace zc
