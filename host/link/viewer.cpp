#include "host/link/viewer.h"

#include <cstring>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "host/core/log.h"
#include "host/core/safe.h"
#include "host/core/state.h"
#include "host/link/reader.h"
#include "host/link/wire.h"

namespace zc {

bool ViewerConn::write(const Bytes& msg) {
    std::lock_guard<std::mutex> g(wlock_);
    if (broken_ || !conn_.valid()) return false;
    if (conn_.writeAll(msg.data(), msg.size(), limit_)) return true;
    broken_ = true;
    // A viewer that stalls past the deadline still sends its keep-alives, so the reader alone
    // would keep the connection up with nothing reaching the viewer any more. Ending it both
    // ways lets the reader stop, the teardown run and the viewer connect again.
    conn_.shutdownBoth();
    return false;
}

void ViewerConn::shutdown() { conn_.shutdownBoth(); }

void ViewerConn::close() {
    std::lock_guard<std::mutex> g(wlock_);
    broken_ = true;
    conn_.close();
}

std::string remoteAddress(const TcpConn& conn) {
    std::string ip = conn.remoteIP();
    if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
    return ip + ":" + std::to_string(conn.remotePort());
}

namespace {

enum class Kind { picture, delta, video };

std::atomic<int32_t>& kindCounter(Kind k) {
    return k == Kind::video ? videoViewers : k == Kind::delta ? deltaViewers : pictureViewers;
}

std::atomic<VrFlag> g_nextVrFlag{1};

std::string currentPin() {
    std::lock_guard<std::mutex> g(HostState.lock);
    return HostState.pin;
}

bool sendRaw(TcpConn& conn, const Bytes& b) { return conn.writeAll(b.data(), b.size(), kForever); }
bool sendRaw(TcpConn& conn, const char* s) { return conn.writeAll(s, std::strlen(s), kForever); }

// After the viewer counts changed: the capture loop picks its work by the mix of viewers, and the
// system-sound task sleeps while nobody listens.
void countsChanged(ViewerServices& svc) {
    HostState.clientsWake.notify();
    if (svc.wakeCapture) svc.wakeCapture();
}

Millis remaining(MonoTime deadline) {
    return std::chrono::duration_cast<Millis>(deadline - monoNow());
}

// The hello: returns the stream kind of an accepted viewer, nothing for a refused or lost one.
std::optional<Kind> hello(TcpConn& conn, const std::string& addr, ViewerServices& svc, PinLockout& lockout,
                          Millis limit) {
    conn.setNoDelay(true);
    MonoTime deadline = monoNow() + limit;
    uint8_t raw[kHelloSize];
    if (!conn.readExactly(raw, sizeof raw, limit)) return std::nullopt;
    Hello h = parseHello(raw);
    if (!h.magicOk) return std::nullopt;

    std::string key = conn.remoteIP();
    if (lockout.blocked(key)) {
        sendRaw(conn, "NO");
        return std::nullopt;
    }
    if (!pinMatches(currentPin(), h.pin)) {
        lockout.failed(key);
        sendRaw(conn, "NO");
        logf("rejected connection from {} wrong PIN", addr);
        return std::nullopt;
    }
    if (h.version >= 4) {
        Bytes proof(kProofSize);
        Millis left = remaining(deadline);
        bool got = left.count() > 0 && conn.readExactly(proof.data(), proof.size(), left);
        if (!got || !validToken(currentPin(), proof)) {
            sendRaw(conn, "NO");
            logf("rejected connection from {} failed app pairing check", addr);
            lockout.failed(key);
            return std::nullopt;
        }
    }

    sendRaw(conn, helloOk(svc.monitorCount ? svc.monitorCount() : 1));
    bool verified = filesVerified.load();
    bool video = h.version >= 3 && verified && svc.videoReady && svc.videoReady();
    if (h.version >= 3) {
        bool pad = verified && svc.padDriverPresent && svc.padDriverPresent();
        bool mic = svc.micFindDevice && svc.micFindDevice() >= 0;
        bool vr = verified && svc.vrAvailable && svc.vrAvailable();
        for (const std::string& line : infoLines(video, pad, mic, vr)) sendRaw(conn, *frameMessage('I', line.data(), line.size()));
    }
    Kind kind = video ? Kind::video : h.version >= 2 ? Kind::delta : Kind::picture;
    kindCounter(kind).fetch_add(1);
    int32_t n = HostState.clients.fetch_add(1) + 1;
    countsChanged(svc);
    logf("viewer connected: {} clients: {}", addr, n);
    return kind;
}

// The viewer's own tasks; whatever happens, they are stopped and joined before `handle` returns,
// and only then is the connection closed, so no task ever touches a closed socket.
struct Tasks {
    std::shared_ptr<ViewerConn> vc;
    std::shared_ptr<DoneSignal> done;
    std::vector<std::thread> threads;
    ~Tasks() {
        vc->shutdown();
        done->close();
        for (auto& t : threads) t.join();
        vc->close();
    }
};

void serve(std::shared_ptr<ViewerConn> vc, Kind kind, const std::string& addr, ViewerServices& svc,
           const ViewerTimings& t) {
    Wake wake;
    Wake padWake;  // the rumble poller's, poked when the gamepad opens
    auto done = std::make_shared<DoneSignal>();
    done->addWake(&wake);
    done->addWake(&padWake);
    auto acks = std::make_shared<AckQueue>(16);
    Writer writer = [vc](const Bytes& m) { return vc->write(m); };
    VrFlag vrFlag = g_nextVrFlag.fetch_add(1);
    Tasks tasks{vc, done, {}};

    MsgQueuePtr picQ = pictureHub().sub(&wake);
    MsgQueuePtr picLoopQ = picQ;
    MsgQueuePtr auxQ;
    VideoSub vsub;
    std::exception_ptr failure;
    try {
        if (kind == Kind::video && svc.vSubscribe) vsub = svc.vSubscribe(&wake);
        if (kind != Kind::picture) {
            pictureHub().unsub(picQ);
            picLoopQ = nullptr;  // frames for picture viewers only
        }

        // Before the reader runs: once the viewer has had an answer (an echo, say), everything
        // published after it must reach the viewer too. Subscribing after the reader started
        // left a window in which a clipboard change or sound went to everyone but this viewer.
        auxQ = auxHub().sub(&wake);
        tasks.threads.emplace_back([vc, done, acks, writer, vrFlag, addr, &svc, silence = t.silence] {
            ReaderContext ctx{svc, writer, vrFlag, addr, acks.get()};
            MonoTime deadline;
            MessageSource src{[&] { deadline = monoNow() + silence; },
                              [&](uint8_t* p, size_t n) {
                                  Millis left = remaining(deadline);
                                  return left.count() > 0 && vc->conn().readExactly(p, n, left);
                              }};
            try {
                readMessages(ctx, src);
            } catch (const std::exception& e) {
                logf("*** PANIC in viewer reader: {}\n{}", e.what(), stackTrace());
            } catch (...) {
                logf("*** PANIC in viewer reader: {}\n{}", "unknown exception", stackTrace());
            }
            safe("viewer reader", [&] {
                if (svc.vrViewerGone) svc.vrViewerGone(vrFlag);
            });
            // Here, after the last message was read, so no press of this viewer can follow.
            safe("viewer reader", [&] {
                if (svc.inputViewerGone) svc.inputViewerGone(vrFlag);
            });
            done->close();
        });

        if (kind == Kind::picture) {
            SharedBytes last;
            {
                std::lock_guard<std::mutex> g(HostState.lock);
                last = HostState.lastPicture;
            }
            // A full queue already holds newer pictures than this one, which then has no use.
            if (last && !last->empty()) picQ->offer(frameMessage('F', last->data(), last->size()));
        }
        if (kind == Kind::delta && svc.deltaSender)
            tasks.threads.emplace_back([&svc, writer, acks, done] {
                safe("viewer", [&] { svc.deltaSender(writer, acks, done); });
            });
        // Most viewers never use the gamepad: until the controller opens there is no vibration
        // to follow, and the poller sleeps instead of asking 25 times a second.
        const bool padSleeps = svc.padOpen && svc.padWatch && svc.padUnwatch;
        if (padSleeps) svc.padWatch(&padWake);
        tasks.threads.emplace_back([&svc, writer, done, &padWake, padSleeps, period = t.rumble] {
            safe("viewer", [&] {
                uint16_t prev = 0;
                while (!done->closed()) {
                    // A vibration still on when the controller closed is turned off first.
                    if (prev == 0 && (!svc.padRumble || (padSleeps && !svc.padOpen()))) {
                        padWake.wait();
                        continue;
                    }
                    if (done->waitFor(period)) break;
                    uint16_t v = svc.padRumble();
                    if (v == prev) continue;
                    prev = v;
                    Bytes b;
                    putU16(b, v);
                    if (!writer(*frameMessage('H', b.data(), b.size()))) return;
                }
            });
        });

        // No queue has priority: each turn starts at the next one.
        MsgQueue* queues[3] = {vsub.queue.get(), auxQ.get(), picLoopQ.get()};
        for (size_t turn = 0; !done->closed(); ++turn) {
            SharedBytes msg;
            for (size_t i = 0; i < 3 && !msg; ++i)
                if (MsgQueue* q = queues[(turn + i) % 3])
                    if (auto m = q->poll()) msg = *m;
            if (!msg) {
                wake.wait();
                continue;
            }
            if (!writer(*msg)) break;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (auxQ) auxHub().unsub(auxQ);
    if (svc.padOpen && svc.padWatch && svc.padUnwatch) safe("viewer", [&] { svc.padUnwatch(&padWake); });
    try {
        if (vsub.queue && svc.vUnsubscribe) svc.vUnsubscribe(vsub);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    pictureHub().unsub(picQ);
    try {
        if (HostState.clients.fetch_sub(1) == 1 && svc.padClose) svc.padClose();
        logf("viewer left: {}", addr);
        if (svc.micClose) svc.micClose();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    kindCounter(kind).fetch_sub(1);
    countsChanged(svc);
    // Leaving this scope stops and joins the tasks, then closes the connection.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void handle(TcpConn conn) { handle(std::move(conn), ViewerEnv{}); }

void handle(TcpConn conn, const ViewerEnv& env) {
    ViewerServices& svc = env.services ? *env.services : viewerServices();
    PinLockout& lockout = env.lockout ? *env.lockout : pinLockout();
    std::string addr = remoteAddress(conn);
    std::optional<Kind> kind = hello(conn, addr, svc, lockout, env.timings.hello);
    if (!kind) {
        conn.close();
        return;
    }
    serve(std::make_shared<ViewerConn>(std::move(conn), env.timings.write), *kind, addr, svc, env.timings);
}

}  // namespace zc
