#include "base/net.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/net_sys.h"

namespace zc {

using namespace netsys;

namespace {

// The whole-call limit of a read or write, turned into what is left for each wait.
class Deadline {
public:
    explicit Deadline(Millis limit) : forever_(limit.count() < 0), end_(monoNow() + limit) {}
    int remainingMs() const {
        if (forever_) return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - monoNow()).count();
        if (left <= 0) return 0;
        return int(std::min<long long>((left + 999) / 1000, 1 << 30));
    }
    bool passed() const { return !forever_ && monoNow() >= end_; }

private:
    bool forever_;
    MonoTime end_;
};

void setErr(std::string* err, const std::string& what) {
    if (err) *err = what;
}

void setSysErr(std::string* err, const std::string& what, int code) {
    if (err) *err = what + ": " + errorText(code);
}

// Waits until the socket is ready or the deadline passes: 1 ready, 0 timed out, -1 error.
int waitUntil(Handle h, bool forWrite, const Deadline& d, std::string* err) {
    for (;;) {
        int r = waitReady(h, forWrite, d.remainingMs());
        if (r > 0) return 1;
        if (r == 0) {
            if (d.passed()) {
                setErr(err, "timed out");
                return 0;
            }
            continue;  // woke a little early: wait out the rest
        }
        int e = lastError();
        if (interrupted(e)) continue;
        setSysErr(err, "wait", e);
        return -1;
    }
}

}  // namespace

void netInit() {
    static const bool once = (startup(), true);
    (void)once;
}

// ---- TcpConn

TcpConn::~TcpConn() { close(); }

TcpConn::TcpConn(TcpConn&& o) noexcept
    : fd_(std::exchange(o.fd_, kInvalid)), timedOut_(o.timedOut_.exchange(false)) {}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, kInvalid);
        timedOut_ = o.timedOut_.exchange(false);
    }
    return *this;
}

TcpConn TcpConn::connect(const std::string& host, uint16_t port, Millis limit, std::string* err) {
    netInit();
    Deadline d(limit);
    std::vector<Addr> addrs;
    if (!resolve(host, port, 0, false, Kind::Tcp, addrs, err)) return TcpConn();
    std::string last = "no address for " + host;
    for (const Addr& a : addrs) {
        Handle h = openSocket(familyOf(a), Kind::Tcp);
        if (h == kInvalid) {
            last = "socket: " + errorText(lastError());
            continue;
        }
        if (!setNonBlocking(h)) {
            last = "socket: " + errorText(lastError());
            closeSocket(h);
            continue;
        }
        int e = 0;
        if (connectStart(h, a) != 0) {
            e = lastError();
            if (wouldBlock(e)) {
                int w = waitUntil(h, true, d, &last);
                if (w == 0) {
                    closeSocket(h);
                    setErr(err, "connect " + host + ": timed out");
                    return TcpConn();
                }
                e = w < 0 ? lastError() : pendingError(h);
            }
        }
        if (e == 0) return TcpConn(h);
        last = "connect " + host + ": " + errorText(e);
        closeSocket(h);
        if (d.passed()) break;
    }
    setErr(err, last);
    return TcpConn();
}

size_t TcpConn::readSome(void* buf, size_t n, Millis limit, std::string* err) {
    timedOut_ = false;
    if (!valid()) {
        setErr(err, "not connected");
        return 0;
    }
    if (n == 0) return 0;
    Deadline d(limit);
    for (;;) {
        long r = recvSome(fd_, buf, n);
        if (r > 0) return size_t(r);
        if (r == 0) {
            setErr(err, "connection closed by peer");
            return 0;
        }
        int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) {
            setSysErr(err, "read", e);
            return 0;
        }
        int w = waitUntil(fd_, false, d, err);
        if (w == 0) timedOut_ = true;
        if (w <= 0) return 0;
    }
}

bool TcpConn::readExactly(void* buf, size_t n, Millis limit, std::string* err) {
    timedOut_ = false;
    auto* p = static_cast<uint8_t*>(buf);
    auto end = monoNow() + limit;
    bool forever = limit.count() < 0;
    while (n) {
        Millis left = forever ? kForever
                              : std::max(Millis(0), std::chrono::ceil<Millis>(end - monoNow()));
        size_t got = readSome(p, n, left, err);
        if (got == 0) return false;  // readSome set timedOut_ and err
        p += got;
        n -= got;
    }
    return true;
}

bool TcpConn::writeAll(const void* buf, size_t n, Millis limit, std::string* err) {
    timedOut_ = false;
    if (!valid()) {
        setErr(err, "not connected");
        return false;
    }
    Deadline d(limit);
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        long r = sendSome(fd_, p, n);
        if (r >= 0) {
            p += r;
            n -= size_t(r);
            continue;
        }
        int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) {
            setSysErr(err, "write", e);
            return false;
        }
        int w = waitUntil(fd_, true, d, err);
        if (w == 0) timedOut_ = true;
        if (w <= 0) return false;
    }
    return true;
}

void TcpConn::setNoDelay(bool on) {
    if (valid()) netsys::setNoDelay(fd_, on);
}

bool TcpConn::noDelay() const { return valid() && netsys::noDelay(fd_); }

std::string TcpConn::remoteIP() const {
    Addr a;
    return valid() && peerAddr(fd_, a) ? addrIP(a) : "";
}

uint16_t TcpConn::remotePort() const {
    Addr a;
    return valid() && peerAddr(fd_, a) ? addrPort(a) : 0;
}

std::string TcpConn::localIP() const {
    Addr a;
    return valid() && localAddr(fd_, a) ? addrIP(a) : "";
}

uint16_t TcpConn::localPort() const {
    Addr a;
    return valid() && localAddr(fd_, a) ? addrPort(a) : 0;
}

void TcpConn::shutdownBoth() {
    if (valid()) netsys::shutdownBoth(fd_);
}

void TcpConn::close() {
    if (valid()) closeSocket(std::exchange(fd_, kInvalid));
}

// ---- TcpListener

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(o.fd_.exchange(TcpConn::kInvalid)) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_.exchange(TcpConn::kInvalid);
    }
    return *this;
}

// On failure `code` holds the system's reason.
static Handle bindListener(const Addr& a, bool dualStack, std::string* err, int& code) {
    Handle h = openSocket(familyOf(a), Kind::Tcp);
    if (h == TcpConn::kInvalid) {
        code = lastError();
        setSysErr(err, "socket", code);
        return h;
    }
    if (dualStack && !setDualStack(h)) {
        code = lastError();
        setSysErr(err, "dual-stack", code);
        closeSocket(h);
        return TcpConn::kInvalid;
    }
    setListenerAddressUse(h);
    if (bindTo(h, a) != 0 || listenOn(h) != 0) {
        code = lastError();
        setSysErr(err, "listen on port " + std::to_string(addrPort(a)), code);
        closeSocket(h);
        return TcpConn::kInvalid;
    }
    return h;
}

TcpListener TcpListener::listen(const std::string& host, uint16_t port, std::string* err) {
    netInit();
    TcpListener l;
    std::vector<Addr> addrs;
    int code = 0;
    if (host.empty()) {
        // One socket for both families. A system without a working IPv6 stack gets an IPv4-only
        // listener; a taken port is a failure either way.
        if (resolve("", port, 6, true, Kind::Tcp, addrs, nullptr)) {
            l.fd_ = bindListener(addrs.front(), true, err, code);
            if (l.valid() || addressInUse(code)) return l;
        }
        addrs.clear();
        if (!resolve("", port, 4, true, Kind::Tcp, addrs, err)) return l;
        l.fd_ = bindListener(addrs.front(), false, err, code);
        return l;
    }
    if (!resolve(host, port, 0, true, Kind::Tcp, addrs, err)) return l;
    l.fd_ = bindListener(addrs.front(), false, err, code);
    return l;
}

uint16_t TcpListener::port() const {
    Addr a;
    return valid() && localAddr(fd_, a) ? addrPort(a) : 0;
}

AcceptFault acceptFault(int code) { return netsys::acceptFault(code); }

TcpConn TcpListener::accept(std::string* err, AcceptFault* fault) {
    Handle listener = fd_;
    if (fault) *fault = AcceptFault::closed;
    if (listener == TcpConn::kInvalid) {
        setErr(err, "not listening");
        return TcpConn();
    }
    for (;;) {
        Handle h = acceptOne(listener);
        if (h != TcpConn::kInvalid) {
            setNonBlocking(h);
            return TcpConn(h);
        }
        int e = lastError();
        if (fd_ == TcpConn::kInvalid) {
            setErr(err, "listener closed");
            return TcpConn();
        }
        AcceptFault f = netsys::acceptFault(e);
        if (f == AcceptFault::retry) continue;
        if (fault) *fault = f;
        setSysErr(err, "accept", e);
        return TcpConn();
    }
}

void TcpListener::close() {
    Handle h = fd_.exchange(TcpConn::kInvalid);
    if (h == TcpConn::kInvalid) return;
    // Shutting down first wakes a thread blocked in accept on Linux, where close alone does not.
    netsys::shutdownBoth(h);
    closeSocket(h);
}

// ---- UdpSocket

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, TcpConn::kInvalid)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, TcpConn::kInvalid);
    }
    return *this;
}

UdpSocket UdpSocket::bind(const std::string& host, uint16_t port, std::string* err) {
    netInit();
    UdpSocket u;
    std::vector<Addr> addrs;
    if (!resolve(host, port, 4, true, Kind::Udp, addrs, err)) return u;
    Handle h = openSocket(4, Kind::Udp);
    if (h == TcpConn::kInvalid) {
        setSysErr(err, "socket", lastError());
        return u;
    }
    if (!setNonBlocking(h) || bindTo(h, addrs.front()) != 0) {
        setSysErr(err, "bind udp port " + std::to_string(port), lastError());
        closeSocket(h);
        return u;
    }
    u.fd_ = h;
    return u;
}

uint16_t UdpSocket::port() const {
    Addr a;
    return valid() && localAddr(fd_, a) ? addrPort(a) : 0;
}

void UdpSocket::setBroadcast(bool on) {
    if (valid()) netsys::setBroadcast(fd_, on);
}

long UdpSocket::recvFrom(void* buf, size_t n, std::string& fromIP, uint16_t& fromPort, Millis limit,
                         std::string* err) {
    if (!valid()) {
        setErr(err, "socket closed");
        return -1;
    }
    Deadline d(limit);
    for (;;) {
        Addr from;
        long r = recvFromSome(fd_, buf, n, from);
        if (r >= 0) {
            fromIP = addrIP(from);
            fromPort = addrPort(from);
            return r;
        }
        int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) {
            setSysErr(err, "receive", e);
            return -1;
        }
        if (waitUntil(fd_, false, d, err) <= 0) return -1;
    }
}

bool UdpSocket::sendTo(const void* buf, size_t n, const std::string& ip, uint16_t port, std::string* err) {
    if (!valid()) {
        setErr(err, "socket closed");
        return false;
    }
    std::vector<Addr> addrs;
    if (!resolve(ip, port, 4, false, Kind::Udp, addrs, err)) return false;
    // A full send buffer clears quickly for datagrams; a second is ample.
    Deadline d(Millis(1000));
    for (;;) {
        long r = sendToAddr(fd_, buf, n, addrs.front());
        if (r >= 0) return true;
        int e = lastError();
        if (interrupted(e)) continue;
        if (!wouldBlock(e)) {
            setSysErr(err, "send to " + ip, e);
            return false;
        }
        if (waitUntil(fd_, true, d, err) <= 0) return false;
    }
}

void UdpSocket::close() {
    if (valid()) closeSocket(std::exchange(fd_, TcpConn::kInvalid));
}

}  // namespace zc
