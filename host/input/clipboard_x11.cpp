// The X CLIPBOARD selection as the system clipboard. X has no clipboard store: the program that
// copied keeps the text and hands it to whoever asks. So when a viewer sends text, the host
// becomes the selection's owner and answers requests from a thread of its own, on a connection
// of its own, for as long as it owns it. Reading asks the current owner (which may be the host
// itself) for UTF-8, or Latin-1 when the owner has only that. The change count moves whenever
// any program takes the selection, which the XFixes extension reports to the owner thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "host/input/clipboard.h"
#include "host/input/linux_backends.h"
#include "host/input/text.h"
#include "host/picture/x11_display.h"

namespace zc {

namespace {

constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// The most bytes accepted from an owner: kMaxClipUnits units of UTF-8 at most 3 bytes each.
constexpr size_t kMaxClipBytes = kMaxClipUnits * 3;

struct Atoms {
    Atom clipboard, utf8, targets, timestamp, text, plainUtf8, incr, property, stamp;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          timestamp(XInternAtom(d, "TIMESTAMP", False)),
          text(XInternAtom(d, "TEXT", False)),
          plainUtf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
          incr(XInternAtom(d, "INCR", False)),
          property(XInternAtom(d, "ZC_SELECTION", False)),
          stamp(XInternAtom(d, "ZC_TIMESTAMP", False)) {}
};

Window smallWindow(Display* d) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    return w;
}

// Waits for an event that `match` accepts, until `deadline`; only that event is taken off the
// queue, others stay for whoever handles them.
template <class Match>
bool waitEvent(Display* d, XEvent& ev, Match match, MonoTime deadline) {
    auto test = [](Display*, XEvent* e, XPointer p) -> Bool { return (*reinterpret_cast<Match*>(p))(*e); };
    for (;;) {
        XPending(d);  // reads what has arrived
        if (XCheckIfEvent(d, &ev, test, reinterpret_cast<XPointer>(&match))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monoNow()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, int(std::min<long long>(left, 100)));
    }
}

// Reads and deletes the property; its type and bytes (8-bit data only).
bool takeProperty(Display* d, Window w, Atom prop, Atom& type, std::string& bytes, size_t cap) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units; ask for all of it up to the cap.
    if (XGetWindowProperty(d, w, prop, 0, long(cap / 4 + 1), True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
        return false;
    if (data && format == 8) bytes.append(reinterpret_cast<const char*>(data), std::min<size_t>(count, cap));
    if (data) XFree(data);
    return true;
}

std::u16string latin1ToUtf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(char16_t(c));
    return out;
}

// One '?' for each character Latin-1 cannot hold.
std::string utf8ToLatin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const Utf8Step st = utf8Next(s);
        out.push_back(st.cp <= 0xFF ? char(st.cp) : '?');
        s.remove_prefix(st.width);
    }
    return out;
}

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard() {
        if (pipe(wake_) != 0) return;
        d_ = x11::openDisplay();
        if (!d_) return;
        int eventBase = 0, errorBase = 0;
        if (!XFixesQueryExtension(d_, &eventBase, &errorBase)) {
            XCloseDisplay(d_);
            d_ = nullptr;
            return;
        }
        fixesEvent_ = eventBase + XFixesSelectionNotify;
        atoms_ = std::make_unique<Atoms>(d_);
        win_ = smallWindow(d_);
        XFixesSelectSelectionInput(d_, win_, atoms_->clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(d_, False);
        owner_ = std::thread([this] { serve(); });
    }

    ~X11Clipboard() override {
        if (owner_.joinable()) {
            {
                std::lock_guard<std::mutex> g(m_);
                stop_ = true;
            }
            poke();
            owner_.join();
        }
        if (d_) XCloseDisplay(d_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    uint32_t sequence() override { return seq_.load(); }

    std::optional<std::u16string> readText() override {
        x11::DisplayPtr d(x11::openDisplay());
        if (!d) return std::nullopt;
        Atoms a(d.get());
        if (XGetSelectionOwner(d.get(), a.clipboard) == None) return std::nullopt;
        Window w = smallWindow(d.get());
        std::optional<std::u16string> out;
        for (Atom target : {a.utf8, Atom(XA_STRING)}) {
            std::string bytes;
            Atom type = None;
            if (!convert(d.get(), a, w, target, type, bytes)) continue;
            // Some owners answer every request with what they have: the type says which it is.
            std::u16string units = type == XA_STRING ? latin1ToUtf16(bytes) : utf8ToUtf16(bytes);
            units.resize(std::min({units.find(u'\0'), units.size(), kMaxClipUnits}));
            out = std::move(units);
            break;
        }
        XDestroyWindow(d.get(), w);
        return out;
    }

    bool writeText(std::u16string_view units) override {
        if (!owner_.joinable()) return false;
        std::unique_lock<std::mutex> g(m_);
        pending_ = utf16ToUtf8(units);
        const uint64_t ticket = ++asked_;
        g.unlock();
        poke();
        g.lock();
        cv_.wait_for(g, kAnswerWait, [&] { return done_ >= ticket; });
        return done_ >= ticket && placed_;
    }

private:
    void poke() {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }

    // Asks the owner for the selection as `target` and collects the answer, in pieces when the
    // owner sends it incrementally.
    static bool convert(Display* d, const Atoms& a, Window w, Atom target, Atom& type, std::string& bytes) {
        XConvertSelection(d, a.clipboard, target, a.property, w, CurrentTime);
        XEvent ev;
        const MonoTime deadline = monoNow() + kAnswerWait;
        if (!waitEvent(d, ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; },
                       deadline))
            return false;
        if (ev.xselection.property == None) return false;
        std::string first;
        if (!takeProperty(d, w, a.property, type, first, kMaxClipBytes)) return false;
        if (type != a.incr) {
            if (type != a.utf8 && type != XA_STRING) return false;
            bytes = std::move(first);
            return true;
        }
        // Deleting the property (done above) asks for the first piece; an empty piece ends it.
        for (;;) {
            MonoTime pieceBy = monoNow() + kAnswerWait;
            if (!waitEvent(d, ev,
                           [&](const XEvent& e) {
                               return e.type == PropertyNotify && e.xproperty.window == w &&
                                      e.xproperty.atom == a.property && e.xproperty.state == PropertyNewValue;
                           },
                           pieceBy))
                return false;
            std::string piece;
            if (!takeProperty(d, w, a.property, type, piece, kMaxClipBytes)) return false;
            // The announcement's own notice (read and deleted already) finds no property: not
            // the end, which is an empty piece of the text's type.
            if (type == None) continue;
            if (piece.empty()) return type == a.utf8 || type == XA_STRING;
            if (bytes.size() < kMaxClipBytes) bytes.append(piece, 0, kMaxClipBytes - bytes.size());
        }
    }

    // The owner thread: answers requests for the text it holds, counts changes of owner, and
    // takes the selection when asked to.
    void serve() {
        pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                handle(ev);
            }
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                (void)!read(wake_[0], buf, sizeof buf);
                std::unique_lock<std::mutex> g(m_);
                if (stop_) return;
                if (done_ < asked_) {
                    std::string text = std::move(pending_);
                    const uint64_t ticket = asked_;
                    g.unlock();
                    const bool ok = takeSelection(std::move(text));
                    g.lock();
                    placed_ = ok;
                    done_ = ticket;
                    cv_.notify_all();
                }
            }
        }
    }

    bool takeSelection(std::string text) {
        // The selection is taken at a real server time, so that requests older than it (meant
        // for the previous owner) can be told apart. Appending nothing to a property yields one.
        XChangeProperty(d_, win_, atoms_->stamp, atoms_->stamp, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        Window w = win_;
        Atom stamp = atoms_->stamp;
        if (!waitEvent(d_, ev,
                       [&](const XEvent& e) {
                           return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == stamp;
                       },
                       monoNow() + kAnswerWait))
            return false;
        text_ = std::move(text);
        ownedSince_ = ev.xproperty.time;
        XSetSelectionOwner(d_, atoms_->clipboard, win_, ownedSince_);
        owned_ = XGetSelectionOwner(d_, atoms_->clipboard) == win_;
        if (!owned_) text_.clear();
        return owned_;
    }

    void handle(const XEvent& ev) {
        if (ev.type == fixesEvent_) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (n.selection == atoms_->clipboard) seq_++;
            return;
        }
        if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_->clipboard) {
            owned_ = false;
            text_.clear();
            return;
        }
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        // Very old clients name no property: the target then serves as one.
        const Atom prop = req.property != None ? req.property : req.target;
        const bool ours = owned_ && req.selection == atoms_->clipboard &&
                          (req.time == CurrentTime || req.time >= ownedSince_);
        if (ours) {
            x11::ErrorTrap trap(d_);  // the requestor's window may be gone already
            const Atoms& a = *atoms_;
            const long maxBytes = (XExtendedMaxRequestSize(d_) ? XExtendedMaxRequestSize(d_) : XMaxRequestSize(d_)) * 4 - 1024;
            if (req.target == a.targets) {
                Atom list[] = {a.targets, a.timestamp, a.utf8, a.plainUtf8, a.text, XA_STRING};
                XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), int(std::size(list)));
                reply.property = prop;
            } else if (req.target == a.timestamp) {
                long t = long(ownedSince_);
                XChangeProperty(d_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = prop;
            } else if ((req.target == a.utf8 || req.target == a.plainUtf8 || req.target == a.text) &&
                       long(text_.size()) < maxBytes) {
                XChangeProperty(d_, req.requestor, prop, req.target == a.plainUtf8 ? a.plainUtf8 : a.utf8, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(text_.data()),
                                int(text_.size()));
                reply.property = prop;
            } else if (req.target == XA_STRING && long(text_.size()) < maxBytes) {
                const std::string latin = utf8ToLatin1(text_);
                XChangeProperty(d_, req.requestor, prop, XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(latin.data()), int(latin.size()));
                reply.property = prop;
            }
            if (trap.failed()) reply.property = None;
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    Display* d_ = nullptr;  // the owner thread's connection
    std::unique_ptr<Atoms> atoms_;
    Window win_ = 0;
    int fixesEvent_ = -1;
    int wake_[2] = {-1, -1};
    std::thread owner_;
    std::atomic<uint32_t> seq_{1};

    // The owner thread's alone.
    std::string text_;
    bool owned_ = false;
    Time ownedSince_ = CurrentTime;

    // Requests to take the selection, from any thread.
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::string pending_;
    uint64_t asked_ = 0, done_ = 0;
    bool placed_ = false;
};

}  // namespace

Clipboard& x11Clipboard() {
    static X11Clipboard cb;
    return cb;
}

}  // namespace zc
