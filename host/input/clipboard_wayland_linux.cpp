// The Wayland session's clipboard through the compositor's data-control interface, which lets a
// program without a window watch and set a seat's selection. As on X, the program that copied
// keeps the text and hands it over on request: reading asks the current offer for UTF-8 text
// through a pipe, and placing text makes the host a source that answers requests from its own
// thread for as long as its selection stands. The change count moves on every new selection.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "host/core/log.h"
#include "host/input/linux_backends.h"
#include "host/input/text.h"
#include "data-control-client.h"

namespace zc {

namespace {

constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// The most bytes accepted from an owner: kMaxClipUnits units of UTF-8 at most 3 bytes each.
constexpr size_t kMaxClipBytes = kMaxClipUnits * 3;
// What a text offer may be called, in the order we prefer them; the first is the one Wayland
// programs use, the others what X programs behind the compatibility server offer.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

constexpr const char* kUnreachable = "Clipboard sync is off: the Wayland desktop cannot be reached";
constexpr const char* kNoDataControl =
    "Clipboard sync is off: this Wayland desktop lets no other program reach its clipboard";

struct Offer {
    zwlr_data_control_offer_v1* proxy = nullptr;
    std::set<std::string> types;
};

struct Source {
    zwlr_data_control_source_v1* proxy = nullptr;
    std::string text;
};

// Writes all of `bytes` to `fd` (non-blocking) unless the reader stops taking them for the
// answer's wait; closes the descriptor.
void answer(int fd, const std::string& bytes) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const MonoTime deadline = monoNow() + kAnswerWait;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monoNow()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, int(left));
    }
    ::close(fd);
}

class WaylandClipboard final : public Clipboard {
public:
    // Connects and learns the current selection. Empty when that worked, else why not.
    std::string start() {
        d_ = wl_display_connect(nullptr);
        if (!d_) return kUnreachable;
        registry_ = wl_display_get_registry(d_);
        wl_registry_add_listener(registry_, &kRegistry, this);
        if (wl_display_roundtrip(d_) < 0) return kUnreachable;
        if (!manager_ || !seat_) return kNoDataControl;
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &kDevice, this);
        // The selection standing now arrives before this returns, so that the count read at
        // start already includes it and the text copied before the host started is never sent.
        if (wl_display_roundtrip(d_) < 0) return kUnreachable;
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return kUnreachable;
        thread_ = std::thread([this] { run(); });
        return "";
    }

    ~WaylandClipboard() override {
        if (thread_.joinable()) {
            stop_ = true;
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        if (!d_) return;
        if (offer_) dropOffer(offer_);
        for (Offer* o : pendingOffers_) dropOffer(o);
        for (auto& s : sources_) zwlr_data_control_source_v1_destroy(s->proxy);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_disconnect(d_);
    }

    uint32_t sequence() override { return seq_.load(); }

    std::optional<std::u16string> readText() override {
        int fds[2];
        bool latin1 = false;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!alive_ || !offer_) return std::nullopt;
            const char* type = nullptr;
            for (const char* t : kTextTypes)
                if (offer_->types.count(t)) {
                    type = t;
                    break;
                }
            if (!type) return std::nullopt;
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
            zwlr_data_control_offer_v1_receive(offer_->proxy, type, fds[1]);
            wl_display_flush(d_);
            latin1 = std::strcmp(type, "STRING") == 0;
        }
        ::close(fds[1]);
        // The owner may be this host itself: its answer comes from the event thread meanwhile.
        std::string bytes;
        const MonoTime deadline = monoNow() + kAnswerWait;
        char buf[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monoNow()).count();
            if (left <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) break;
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, size_t(n));
            if (bytes.size() >= kMaxClipBytes) break;
        }
        ::close(fds[0]);
        if (bytes.size() > kMaxClipBytes) bytes.resize(kMaxClipBytes);
        std::u16string units = latin1 ? latin1ToUtf16(bytes) : utf8ToUtf16(bytes);
        if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
        if (units.size() > kMaxClipUnits) units.resize(kMaxClipUnits);
        return units;
    }

    bool writeText(std::u16string_view units) override {
        std::lock_guard<std::mutex> g(m_);
        if (!alive_) return false;
        auto s = std::make_unique<Source>();
        s->text = utf16ToUtf8(units);
        s->proxy = zwlr_data_control_manager_v1_create_data_source(manager_);
        zwlr_data_control_source_v1_add_listener(s->proxy, &kSource, this);
        for (const char* t : kTextTypes)
            if (std::strcmp(t, "STRING") != 0) zwlr_data_control_source_v1_offer(s->proxy, t);
        zwlr_data_control_device_v1_set_selection(device_, s->proxy);
        sources_.push_back(std::move(s));
        return wl_display_flush(d_) >= 0 || errno == EAGAIN;
    }

private:
    static std::u16string latin1ToUtf16(const std::string& bytes) {
        std::u16string out;
        for (unsigned char c : bytes) out.push_back(char16_t(c));
        return out;
    }

    static void global(void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
        auto* me = static_cast<WaylandClipboard*>(self);
        if (!std::strcmp(iface, wl_seat_interface.name) && !me->seat_)
            me->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
        else if (!std::strcmp(iface, zwlr_data_control_manager_v1_interface.name))
            // Version 1: only the clipboard selection, not the primary one.
            me->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener kRegistry = {global, globalRemove};

    static void offerType(void* data, zwlr_data_control_offer_v1*, const char* type) {
        static_cast<Offer*>(data)->types.insert(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener kOffer = {offerType};

    static void dataOffer(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* me = static_cast<WaylandClipboard*>(self);
        auto* o = new Offer{proxy, {}};
        zwlr_data_control_offer_v1_add_listener(proxy, &kOffer, o);
        me->pendingOffers_.insert(o);
    }
    static void selection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* me = static_cast<WaylandClipboard*>(self);
        if (me->offer_) dropOffer(me->offer_);
        me->offer_ = nullptr;
        if (proxy) {
            auto* o = static_cast<Offer*>(wl_proxy_get_user_data(reinterpret_cast<wl_proxy*>(proxy)));
            me->pendingOffers_.erase(o);
            me->offer_ = o;
        }
        me->seq_++;
    }
    static void finished(void* self, zwlr_data_control_device_v1*) {
        auto* me = static_cast<WaylandClipboard*>(self);
        me->alive_ = false;
        logLine("clipboard: the Wayland compositor ended clipboard access");
    }
    static void primarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    static constexpr zwlr_data_control_device_v1_listener kDevice = {dataOffer, selection, finished,
                                                                     primarySelection};

    static void send(void* self, zwlr_data_control_source_v1* proxy, const char*, int32_t fd) {
        auto* me = static_cast<WaylandClipboard*>(self);
        for (auto& s : me->sources_)
            if (s->proxy == proxy) return answer(fd, s->text);
        ::close(fd);
    }
    static void cancelled(void* self, zwlr_data_control_source_v1* proxy) {
        auto* me = static_cast<WaylandClipboard*>(self);
        for (auto it = me->sources_.begin(); it != me->sources_.end(); ++it)
            if ((*it)->proxy == proxy) {
                zwlr_data_control_source_v1_destroy(proxy);
                me->sources_.erase(it);
                return;
            }
    }
    static constexpr zwlr_data_control_source_v1_listener kSource = {send, cancelled};

    static void dropOffer(Offer* o) {
        zwlr_data_control_offer_v1_destroy(o->proxy);
        delete o;
    }

    // The event thread: the only reader of the connection. Handlers run under the lock, so a
    // reader or writer on another thread never sees an offer or source half made or gone.
    void run() {
        const int fd = wl_display_get_fd(d_);
        while (!stop_) {
            {
                std::lock_guard<std::mutex> g(m_);
                while (wl_display_prepare_read(d_) != 0) wl_display_dispatch_pending(d_);
                wl_display_flush(d_);
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[0].revents & POLLIN) {
                if (wl_display_read_events(d_) < 0) break;
            } else {
                wl_display_cancel_read(d_);
            }
            if (p[0].revents & (POLLERR | POLLHUP)) break;
            std::lock_guard<std::mutex> g(m_);
            if (wl_display_dispatch_pending(d_) < 0) break;
        }
        std::lock_guard<std::mutex> g(m_);
        if (!stop_ && alive_) {
            alive_ = false;
            logLine("clipboard: the connection to the Wayland compositor has ended");
        }
    }

    wl_display* d_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::atomic<uint32_t> seq_{1};
    std::atomic<bool> stop_{false};
    int wake_ = -1;
    std::thread thread_;

    std::mutex m_;
    bool alive_ = true;
    Offer* offer_ = nullptr;            // the standing selection's offer
    std::set<Offer*> pendingOffers_;    // introduced, not yet a selection
    std::vector<std::unique_ptr<Source>> sources_;  // what this host placed and still serves
};

}  // namespace

namespace {
struct Started {
    WaylandClipboard clipboard;
    std::string missing;
    Started() : missing(clipboard.start()) {}
};
Started& started() {
    static Started s;
    return s;
}
}  // namespace

Clipboard* waylandClipboard() { return started().missing.empty() ? &started().clipboard : nullptr; }

std::string waylandClipboardMissing() { return started().missing; }

}  // namespace zc
