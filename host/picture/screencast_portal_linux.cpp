// The portal conversation over sd-bus. Every call that may ask the user answers through a
// Request object's Response signal; the signal is subscribed to before the call, on the path the
// portal will use (known from our unique name and the handle token we pass), so an answer that
// comes at once is not lost.
#include "host/picture/screencast_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace zc {

namespace {

// Every call goes to this bus name and object; the interface name alone chooses the portal
// feature.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Bounds the reply of each blocking method call, in microseconds (30 s); the user's answer in a
// dialog comes later as a signal and is not bound by it.
constexpr uint64_t kCallTimeoutUs = 30'000'000;

// Bits of the portal's enumerations.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;
constexpr uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

// Holds one reference to a message and drops it at scope end, on every early return of the callers
// too.
struct MessageRef {
    sd_bus_message* m = nullptr;
    MessageRef() = default;
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
    ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorRef() { sd_bus_error_free(&e); }
    // Prefers the error's message, then its name, then the failed call's negated return: r = -110
    // with an empty error gives "error 110".
    std::string text(int r) const {
        if (e.message) return e.message;
        if (e.name) return e.name;
        return std::string("error ") + std::to_string(-r);
    }
};

// Calls `fn(key)` for each entry of an a{sv} the message is at; `fn` reads the entry's variant
// (and returns true) or leaves it (false), and then it is skipped.
bool forEachEntry(sd_bus_message* m, const std::function<bool(const std::string&)>& fn) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    for (;;) {
        // A return of 0 means the end of the array and ends the loop; each entry is a string key,
        // then a variant.
        int r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r < 0) return false;
        if (r == 0) break;
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        // When fn read the variant the entry is already at its end; otherwise the variant is
        // skipped so the entry can be exited. A null key is passed on as an empty string.
        if (!fn(key ? key : "") && sd_bus_message_skip(m, "v") < 0) return false;
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

// Reads a variant holding exactly `type` (a basic type) into `out`; false, and nothing read, when
// it holds something else.
template <class T>
bool readVariant(sd_bus_message* m, const char* type, T* out) {
    const char* contents = nullptr;
    char t = 0;
    // The signature is checked before entering, so on a mismatch the read position is unchanged
    // and the caller can try another type or skip the variant.
    if (sd_bus_message_peek_type(m, &t, &contents) < 0 || t != 'v' || !contents || std::string(contents) != type)
        return false;
    if (sd_bus_message_enter_container(m, 'v', type) < 0) return false;
    if (sd_bus_message_read_basic(m, type[0], out) < 0) return false;
    return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

// Example: unique name ":1.42" and token "t_3" give the sender "1_42" and the path
// /org/freedesktop/portal/desktop/request/1_42/t_3.
std::string portalRequestPath(const std::string& uniqueName, const std::string& handleToken) {
    std::string sender;
    for (char c : uniqueName) {
        if (c == ':') continue;
        sender += c == '.' ? '_' : c;
    }
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + handleToken;
}

struct ScreenCastPortal::Bus {
    // sd-bus objects belong to one thread at a time: the capture's worker pumps the bus while
    // the input thread sends device calls.
    mutable std::mutex lock;
    sd_bus* bus = nullptr;
    std::string session;  // the running session's handle, empty when none
    // The stream node granted by Start, sent with absolute pointer motion; 0 when no session runs.
    uint32_t node = 0;
    // Set only once the PipeWire connection is open, cleared by close; a device call is refused
    // while its flag is false.
    bool pointer = false, keyboard = false;
    bool remoteDesktop = false;  // the session was created on the remote-desktop interface
    // Raised by the Closed and NameOwnerChanged handlers during processing; start clears it before
    // a new session.
    bool ended = false;          // the portal closed the session or left the bus
    sd_bus_slot* closedSlot = nullptr;
    // Subscription to NameOwnerChanged, renewed by each start, to notice the portal leaving the
    // bus.
    sd_bus_slot* ownerSlot = nullptr;
    unsigned tokens = 0;

    ~Bus() {
        // Subscriptions are released before the connection; sd_bus_flush_close_unref still sends
        // what is queued, such as a Close.
        sd_bus_slot_unref(closedSlot);
        sd_bus_slot_unref(ownerSlot);
        sd_bus_flush_close_unref(bus);
    }

    // Built from the process id and a counter: letters, digits and '_' only, so it can stand as a
    // segment of the request path.
    std::string nextToken() { return "zephyrcast" + std::to_string(getpid()) + "_" + std::to_string(++tokens); }

    // Handles what is queued, then waits for traffic up to `timeoutMs`; the lock is not held
    // while waiting, so device calls go out meanwhile.
    void pumpOnce(int timeoutMs) {
        int fd = -1;
        short events = 0;
        uint64_t until = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!bus) return;
            // Dispatches what is already read or queued first: poll sees only new bytes on the
            // socket, so a buffered message would otherwise wait for the next one.
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            fd = sd_bus_get_fd(bus);
            const int e = sd_bus_get_events(bus);
            events = e > 0 ? short(e) : POLLIN;
            // sd-bus's next deadline as absolute CLOCK_MONOTONIC microseconds; UINT64_MAX when
            // there is none, 0 when processing is due at once.
            sd_bus_get_timeout(bus, &until);
        }
        if (fd < 0) return;
        int wait = timeoutMs;
        if (until != UINT64_MAX && until != 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUs = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
            // Rounded up so poll does not wake early and spin: 1500 µs left gives 2 ms; a passed
            // deadline gives 0.
            const int dueMs = until > nowUs ? int((until - nowUs + 999) / 1000) : 0;
            if (dueMs < wait) wait = dueMs;
        } else if (until == 0) {
            wait = 0;
        }
        pollfd p{fd, events, 0};
        ::poll(&p, 1, wait);
        // Processing here runs the signal handlers, so an answer or an ended session is recorded
        // before pumpOnce returns.
        std::lock_guard<std::mutex> g(lock);
        if (bus) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
        }
    }
};

namespace {

struct Answer {
    bool got = false;
    // Stays 2 until an answer replaces it, which request reports as failed: only 0 counts as
    // granted and 1 as refused.
    uint32_t code = 2;
    sd_bus_message* results = nullptr;  // referenced; positioned at the a{sv}
    ~Answer() { sd_bus_message_unref(results); }
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<Answer*>(userdata);
    // Only the first Response is kept, so results never changes once set.
    if (a->got) return 0;
    uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
    a->code = code;
    // A reference keeps the message past the handler; with the code read, its position is at the
    // results a{sv} that start parses.
    a->results = sd_bus_message_ref(m);
    a->got = true;
    return 0;
}

int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<ScreenCastPortal::Bus*>(userdata)->ended = true;
    return 0;
}

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // An empty new owner of the portal's name means the portal left the bus, which ends the
    // session too.
    if (name && std::string(name) == kPortal && (!after || !*after)) static_cast<ScreenCastPortal::Bus*>(userdata)->ended = true;
    return 0;
}

}  // namespace

ScreenCastPortal::ScreenCastPortal() : bus_(std::make_unique<Bus>()) {
    if (sd_bus_open_user(&bus_->bus) < 0) bus_->bus = nullptr;
}

ScreenCastPortal::~ScreenCastPortal() { close(); }

namespace {

// One request: subscribes to its answer, sends the call built by `fill` (which appends the
// arguments before the options, then the options without the handle token), and waits for the
// answer while `stop` is down. `waiting` is called about every 100 ms with the time waited.
struct Conversation {
    ScreenCastPortal::Bus& b;
    const std::atomic<bool>& stop;
    std::string why;

    PortalOutcome request(const char* iface, const char* method,
                          const std::function<int(sd_bus_message*)>& args,
                          const std::function<int(sd_bus_message*)>& options, Answer& answer,
                          const std::function<void(std::chrono::milliseconds)>& waiting = nullptr) {
        sd_bus_slot* slot = nullptr;
        {
            // The lock is held through the subscription and the blocking call, so device calls
            // from other threads wait until the portal replies or the call times out.
            std::lock_guard<std::mutex> g(b.lock);
            const char* unique = nullptr;
            if (sd_bus_get_unique_name(b.bus, &unique) < 0 || !unique) {
                why = "no unique name on the session bus";
                return PortalOutcome::failed;
            }
            const std::string token = b.nextToken();
            const std::string path = portalRequestPath(unique, token);
            // Matches only the portal's Response on the exact request path; `answer` must outlive
            // the slot.
            int r = sd_bus_match_signal(b.bus, &slot, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                                        "Response", onResponse, &answer);
            if (r < 0) {
                why = "cannot subscribe to the portal's answer";
                return PortalOutcome::failed;
            }
            MessageRef call, reply;
            ErrorRef err;
            r = sd_bus_message_new_method_call(b.bus, &call.m, kPortal, kPortalPath, iface, method);
            if (r >= 0 && args) r = args(call.m);
            // The options dictionary is opened here with the handle token first, so `options`
            // appends {sv} entries only and closes nothing.
            if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
            if (r >= 0) r = sd_bus_message_append(call.m, "{sv}", "handle_token", "s", token.c_str());
            if (r >= 0 && options) r = options(call.m);
            if (r >= 0) r = sd_bus_message_close_container(call.m);
            // Signals arriving while sd_bus_call waits for its reply are queued and later
            // dispatched to the slot, not dropped.
            if (r >= 0) r = sd_bus_call(b.bus, call.m, kCallTimeoutUs, &err.e, &reply.m);
            if (r < 0) {
                // Released on failure so no handler is left pointing at `answer`.
                sd_bus_slot_unref(slot);
                why = std::string(method) + ": " + err.text(r);
                return PortalOutcome::failed;
            }
            const char* handle = nullptr;
            if (sd_bus_message_read(reply.m, "o", &handle) >= 0 && handle && path != handle) {
                // A portal older than handle tokens picks its own path: listen there too.
                sd_bus_slot* other = nullptr;
                if (sd_bus_match_signal(b.bus, &other, kPortal, handle, "org.freedesktop.portal.Request", "Response",
                                        onResponse, &answer) >= 0) {
                    sd_bus_slot_unref(slot);
                    slot = other;
                }
            }
        }
        const auto begun = std::chrono::steady_clock::now();
        // Waits in steps of at most 100 ms so a raised stop is noticed that soon; onResponse sets
        // answer.got during pumpOnce's processing.
        while (!answer.got && !stop.load()) {
            b.pumpOnce(100);
            if (waiting)
                waiting(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
        }
        {
            std::lock_guard<std::mutex> g(b.lock);
            // Unsubscribed before the caller's `answer` goes out of scope.
            sd_bus_slot_unref(slot);
        }
        if (!answer.got) return PortalOutcome::stopped;
        if (answer.code == 1) {
            why = std::string(method) + " was refused";
            return PortalOutcome::refused;
        }
        if (answer.code != 0) {
            why = std::string(method) + " ended without an answer (" + std::to_string(answer.code) + ")";
            return PortalOutcome::failed;
        }
        return PortalOutcome::granted;
    }
};

// Reading a property fails when the portal lacks the interface, so `ok` serves as a test for it;
// the value is 0 then.
uint32_t portalProperty(sd_bus* bus, const char* iface, const char* name, bool& ok) {
    ErrorRef err;
    uint32_t v = 0;
    ok = sd_bus_get_property_trivial(bus, kPortal, kPortalPath, iface, name, &err.e, 'u', &v) >= 0;
    return v;
}

}  // namespace

PortalOutcome ScreenCastPortal::start(const std::string& restoreToken, const std::atomic<bool>& stop, PortalGrant& out,
                                      std::string& why) {
    // Ends a session left from an earlier call, then resets `out` so a failure returns no stale
    // values.
    close();
    out = PortalGrant{};
    Bus& b = *bus_;
    bool remoteDesktop = false;
    uint32_t cursorModes = 0;
    {
        std::lock_guard<std::mutex> g(b.lock);
        if (!b.bus) {
            why = "no session bus";
            return PortalOutcome::failed;
        }
        bool ok = false;
        cursorModes = portalProperty(b.bus, kScreenCast, "AvailableCursorModes", ok);
        if (!ok) {
            why = "no screen-sharing portal on the session bus";
            return PortalOutcome::failed;
        }
        const uint32_t devices = portalProperty(b.bus, kRemoteDesktop, "AvailableDeviceTypes", ok);
        // Remote desktop only when both keyboard and pointer are offered: a portal offering just
        // the pointer gets a screen-cast session without devices.
        remoteDesktop = ok && (devices & (kDeviceKeyboard | kDevicePointer)) == (kDeviceKeyboard | kDevicePointer);
        b.ended = false;
        sd_bus_slot_unref(b.ownerSlot);
        b.ownerSlot = nullptr;
        // Resubscribed with ended cleared, so a portal that left during an earlier session does
        // not end this one.
        sd_bus_match_signal(b.bus, &b.ownerSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", onOwnerChanged, &b);
    }
    const char* sessionIface = remoteDesktop ? kRemoteDesktop : kScreenCast;
    Conversation c{b, stop, {}};

    // CreateSession
    Answer created;
    const std::string sessionToken = b.nextToken();
    PortalOutcome o = c.request(
        sessionIface, "CreateSession", nullptr,
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str()); },
        created);
    std::string session;
    if (o == PortalOutcome::granted) {
        forEachEntry(created.results, [&](const std::string& key) {
            const char* s = nullptr;
            // The handle may come as a string or an object path; both are read as text.
            if (key != "session_handle" || (!readVariant(created.results, "s", &s) && !readVariant(created.results, "o", &s)))
                return false;
            session = s ? s : "";
            return true;
        });
        if (session.empty()) {
            why = "CreateSession gave no session";
            o = PortalOutcome::failed;
        }
    }
    if (o != PortalOutcome::granted) {
        // Keeps the "gave no session" text when the request itself succeeded and left c.why empty.
        why = c.why.empty() ? why : c.why;
        return o;
    }
    {
        std::lock_guard<std::mutex> g(b.lock);
        b.session = session;
        b.remoteDesktop = remoteDesktop;
        // From here the session is recorded, so each later failure calls close to end it at the
        // portal.
        sd_bus_match_signal(b.bus, &b.closedSlot, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Closed",
                            onClosed, &b);
    }
    auto sessionArg = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); };
    // A remote-desktop session keeps itself through SelectDevices; its sources may not ask.
    auto persist = [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
        if (r >= 0 && !restoreToken.empty()) r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str());
        return r;
    };

    if (remoteDesktop) {
        Answer selected;
        o = c.request(
            kRemoteDesktop, "SelectDevices", sessionArg,
            [&](sd_bus_message* m) {
                int r = sd_bus_message_append(m, "{sv}", "types", "u", kDeviceKeyboard | kDevicePointer);
                return r < 0 ? r : persist(m);
            },
            selected);
        if (o != PortalOutcome::granted) {
            why = c.why;
            close();
            return o;
        }
    }

    uint32_t cursor = 0;
    // Prefers the pointer drawn into the pictures, then metadata, then hidden; out.cursor stays
    // none for hidden, and no cursor_mode is sent when no mode is offered.
    if (cursorModes & kCursorEmbedded) {
        cursor = kCursorEmbedded;
        out.cursor = PortalCursor::embedded;
    } else if (cursorModes & kCursorMetadata) {
        cursor = kCursorMetadata;
        out.cursor = PortalCursor::metadata;
    } else if (cursorModes & kCursorHidden) {
        cursor = kCursorHidden;
    }
    Answer sources;
    o = c.request(
        kScreenCast, "SelectSources", sessionArg,
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}", "types", "u", kSourceMonitor);
            // One monitor only; start takes the first stream of the answer anyway.
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
            if (r >= 0 && cursor) r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor);
            if (r >= 0 && !remoteDesktop) r = persist(m);
            return r;
        },
        sources);
    if (o != PortalOutcome::granted) {
        why = c.why;
        close();
        return o;
    }

    Answer started;
    // Without a token the dialog is expected at once; with one, the waiting callback raises
    // asking_ after 2 seconds without an answer.
    asking_ = restoreToken.empty();
    o = c.request(
        sessionIface, "Start",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); }, nullptr, started,
        [&](std::chrono::milliseconds waited) {
            // A token the portal no longer honours brings its dialog back.
            if (waited > std::chrono::seconds(2)) asking_ = true;
        });
    // Cleared on every outcome once Start answered or stop was raised.
    asking_ = false;
    if (o != PortalOutcome::granted) {
        why = c.why;
        close();
        return o;
    }
    uint32_t devices = 0;
    bool haveStream = false;
    sd_bus_message* m = started.results;
    forEachEntry(m, [&](const std::string& key) {
        const char* s = nullptr;
        // A key whose variant is read returns true; any other key, or one holding an unexpected
        // type, returns false and is skipped.
        if (key == "restore_token" && readVariant(m, "s", &s)) {
            out.restoreToken = s ? s : "";
            return true;
        }
        if (key == "devices" && readVariant(m, "u", &devices)) return true;
        if (key != "streams") return false;
        // Each stream is (node, properties); its size is taken from a (ii) "size" property,
        // otherwise width and height stay 0.
        if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return false;
        if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") >= 0) {
            while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
                uint32_t node = 0;
                int32_t w = 0, h = 0;
                sd_bus_message_read(m, "u", &node);
                forEachEntry(m, [&](const std::string& k) {
                    if (k != "size") return false;
                    if (sd_bus_message_enter_container(m, 'v', "(ii)") < 0) return false;
                    sd_bus_message_read(m, "(ii)", &w, &h);
                    sd_bus_message_exit_container(m);
                    return true;
                });
                sd_bus_message_exit_container(m);
                if (!haveStream) {  // the first monitor chosen
                    out.node = node;
                    out.width = w;
                    out.height = h;
                    haveStream = true;
                }
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return true;
    });
    if (!haveStream) {
        why = "Start shared no stream";
        close();
        return PortalOutcome::failed;
    }

    {
        std::lock_guard<std::mutex> g(b.lock);
        MessageRef reply;
        ErrorRef err;
        // OpenPipeWireRemote answers in its reply, not through a Request, so it is a plain call
        // with the session and empty options.
        int r = sd_bus_call_method(b.bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &err.e, &reply.m, "oa{sv}",
                                   session.c_str(), 0);
        int fd = -1;
        if (r >= 0) r = sd_bus_message_read(reply.m, "h", &fd);
        if (r < 0 || fd < 0) {
            why = "OpenPipeWireRemote: " + err.text(r);
        } else {
            // The descriptor read belongs to the reply and closes with it; the duplicate, numbered
            // 3 or above and closed on exec, goes to the caller.
            out.pipewireFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        if (out.pipewireFd >= 0) {
            b.node = out.node;
            // Device flags are set only once the stream is reachable, and only for the devices
            // Start reported granted.
            b.pointer = remoteDesktop && (devices & kDevicePointer);
            b.keyboard = remoteDesktop && (devices & kDeviceKeyboard);
            // Needs both; a session granted only one still serves that one through the device
            // calls.
            out.devices = b.pointer && b.keyboard;
        }
    }
    if (out.pipewireFd < 0) {
        close();
        return PortalOutcome::failed;
    }
    return PortalOutcome::granted;
}

// False once close has run, or once the portal closed the session or left the bus.
bool ScreenCastPortal::pump(int timeoutMs) {
    bus_->pumpOnce(timeoutMs);
    std::lock_guard<std::mutex> g(bus_->lock);
    return !bus_->session.empty() && !bus_->ended;
}

void ScreenCastPortal::close() {
    Bus& b = *bus_;
    std::lock_guard<std::mutex> g(b.lock);
    // Close goes only to a session the portal still holds, asynchronously without a reply, flushed
    // before the lock is released.
    if (b.bus && !b.session.empty() && !b.ended) {
        sd_bus_call_method_async(b.bus, nullptr, kPortal, b.session.c_str(), "org.freedesktop.portal.Session", "Close",
                                 nullptr, nullptr, "");
        sd_bus_flush(b.bus);
    }
    sd_bus_slot_unref(b.closedSlot);
    b.closedSlot = nullptr;
    // Cleared whether or not Close went out, so a second close finds no session and sends nothing.
    b.session.clear();
    b.pointer = b.keyboard = false;
    b.node = 0;
}

namespace {

// Sends one device call on the running session without waiting for its answer.
template <class... Args>
bool deviceCall(ScreenCastPortal::Bus& b, bool ScreenCastPortal::Bus::*device, const char* method, const char* types,
                Args... args) {
    std::lock_guard<std::mutex> g(b.lock);
    // `device` selects the pointer or the keyboard flag, so one check serves both kinds of call.
    if (!b.bus || b.session.empty() || b.ended || !(b.*device)) return false;
    MessageRef call;
    int r = sd_bus_message_new_method_call(b.bus, &call.m, kPortal, kPortalPath, kRemoteDesktop, method);
    // Each device method takes the session and an empty options dictionary before its own
    // arguments.
    if (r >= 0) r = sd_bus_message_append(call.m, "oa{sv}", b.session.c_str(), 0);
    if (r >= 0) r = sd_bus_message_append(call.m, types, args...);
    // Marked as expecting no reply, so none comes back to process.
    if (r >= 0) r = sd_bus_message_set_expect_reply(call.m, 0);
    if (r >= 0) r = sd_bus_send(b.bus, call.m, nullptr);
    // Flushed at once so input does not wait for the next pump to write it.
    if (r >= 0) sd_bus_flush(b.bus);
    return r >= 0;
}

}  // namespace

bool ScreenCastPortal::pointerAvailable() const {
    std::lock_guard<std::mutex> g(bus_->lock);
    return !bus_->session.empty() && !bus_->ended && bus_->pointer;
}

bool ScreenCastPortal::keyboardAvailable() const {
    std::lock_guard<std::mutex> g(bus_->lock);
    return !bus_->session.empty() && !bus_->ended && bus_->keyboard;
}

bool ScreenCastPortal::pointerMotionAbsolute(double x, double y) {
    // Copied under the lock, which is released before deviceCall takes it again; std::mutex is not
    // recursive.
    uint32_t node = 0;
    {
        std::lock_guard<std::mutex> g(bus_->lock);
        node = bus_->node;
    }
    return deviceCall(*bus_, &Bus::pointer, "NotifyPointerMotionAbsolute", "udd", node, x, y);
}

bool ScreenCastPortal::pointerButton(int32_t evdevButton, bool pressed) {
    return deviceCall(*bus_, &Bus::pointer, "NotifyPointerButton", "iu", evdevButton, uint32_t(pressed ? 1 : 0));
}

bool ScreenCastPortal::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
    return deviceCall(*bus_, &Bus::pointer, "NotifyPointerAxisDiscrete", "ui", axis, steps);
}

bool ScreenCastPortal::keyboardKeysym(uint32_t keysym, bool pressed) {
    return deviceCall(*bus_, &Bus::keyboard, "NotifyKeyboardKeysym", "iu", int32_t(keysym), uint32_t(pressed ? 1 : 0));
}

bool ScreenCastPortal::keyboardKeycode(int32_t evdevKey, bool pressed) {
    return deviceCall(*bus_, &Bus::keyboard, "NotifyKeyboardKeycode", "iu", evdevKey, uint32_t(pressed ? 1 : 0));
}

}  // namespace zc
