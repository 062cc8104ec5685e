#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/net_addr_text.h"
#include "base/net_sys.h"

namespace zc::netsys {

static_assert(sizeof(Addr::raw) >= sizeof(sockaddr_storage));

static const sockaddr* sa(const Addr& a) { return reinterpret_cast<const sockaddr*>(a.raw); }

// Every send passes MSG_NOSIGNAL, so a peer that goes away mid-write is an error rather than
// SIGPIPE; the process-wide signal setting (which children would inherit) stays untouched.
void startup() {}

int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool interrupted(int e) { return e == EINTR; }
bool addressInUse(int e) { return e == EADDRINUSE; }
AcceptFault acceptFault(int e) {
    switch (e) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    // Linux hands a queued connection's pending network error to accept itself; the next
    // connection is not affected.
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case EPERM:  // a firewall rule refused this one client
        return AcceptFault::retry;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:  // not listening, or shut down
        return AcceptFault::closed;
    default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM and whatever else may pass
        return AcceptFault::pause;
    }
}
std::string errorText(int e) { return strerror(e); }

bool resolve(const std::string& host, uint16_t port, int family, bool passive, Kind kind,
             std::vector<Addr>& out, std::string* err) {
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    if (!host.empty() && !passive) hints.ai_flags |= AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
    if (r != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // Loopback-only machines report no configured address, yet literals still work.
        hints.ai_flags &= ~AI_ADDRCONFIG;
        r = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    }
    if (r != 0) {
        if (err) *err = "resolve " + host + ": " + gai_strerror(r);
        return false;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
        Addr a;
        std::memcpy(a.raw, p->ai_addr, p->ai_addrlen);
        a.len = int(p->ai_addrlen);
        out.push_back(a);
    }
    freeaddrinfo(res);
    if (out.empty() && err) *err = "resolve " + host + ": no address";
    return !out.empty();
}

int familyOf(const Addr& a) { return sa(a)->sa_family == AF_INET6 ? 6 : 4; }

Handle openSocket(int family, Kind kind) {
    int fd = ::socket(family == 6 ? AF_INET6 : AF_INET, (kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                      0);
    return fd < 0 ? TcpConn::kInvalid : Handle(fd);
}

void closeSocket(Handle h) { ::close(int(h)); }

bool setNonBlocking(Handle h) {
    int fl = fcntl(int(h), F_GETFL);
    return fl >= 0 && fcntl(int(h), F_SETFL, fl | O_NONBLOCK) == 0;
}

bool setDualStack(Handle h) {
    int off = 0;
    return setsockopt(int(h), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

void setListenerAddressUse(Handle h) {
    // Lets a restarted host take its port while old connections sit in TIME_WAIT; Linux still
    // refuses the bind while any live socket listens there.
    int on = 1;
    setsockopt(int(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void setNoDelay(Handle h, bool on) {
    int v = on;
    setsockopt(int(h), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

bool noDelay(Handle h) {
    int v = 0;
    socklen_t n = sizeof v;
    return getsockopt(int(h), IPPROTO_TCP, TCP_NODELAY, &v, &n) == 0 && v != 0;
}

void setBroadcast(Handle h, bool on) {
    int v = on;
    setsockopt(int(h), SOL_SOCKET, SO_BROADCAST, &v, sizeof v);
}

int bindTo(Handle h, const Addr& a) { return ::bind(int(h), sa(a), socklen_t(a.len)); }
int listenOn(Handle h) { return ::listen(int(h), SOMAXCONN); }
int connectStart(Handle h, const Addr& a) { return ::connect(int(h), sa(a), socklen_t(a.len)); }

int pendingError(Handle h) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(int(h), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
    return e;
}

Handle acceptOne(Handle h) {
    int fd = ::accept4(int(h), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? TcpConn::kInvalid : Handle(fd);
}

int waitReady(Handle h, bool forWrite, int ms) {
    pollfd p{int(h), short(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, ms);
    // Hang-up and error count as ready: the next read or write reports what happened.
    return r < 0 ? -1 : r;
}

long recvSome(Handle h, void* buf, size_t n) { return long(::recv(int(h), buf, n, 0)); }
long sendSome(Handle h, const void* buf, size_t n) { return long(::send(int(h), buf, n, MSG_NOSIGNAL)); }

long recvFromSome(Handle h, void* buf, size_t n, Addr& from) {
    socklen_t len = sizeof from.raw;
    long r = long(::recvfrom(int(h), buf, n, 0, reinterpret_cast<sockaddr*>(from.raw), &len));
    from.len = int(len);
    return r;
}

long sendToAddr(Handle h, const void* buf, size_t n, const Addr& to) {
    return long(::sendto(int(h), buf, n, MSG_NOSIGNAL, sa(to), socklen_t(to.len)));
}

bool localAddr(Handle h, Addr& a) {
    socklen_t len = sizeof a.raw;
    if (getsockname(int(h), reinterpret_cast<sockaddr*>(a.raw), &len) != 0) return false;
    a.len = int(len);
    return true;
}

bool peerAddr(Handle h, Addr& a) {
    socklen_t len = sizeof a.raw;
    if (getpeername(int(h), reinterpret_cast<sockaddr*>(a.raw), &len) != 0) return false;
    a.len = int(len);
    return true;
}

void shutdownBoth(Handle h) { ::shutdown(int(h), SHUT_RDWR); }

std::string addrIP(const Addr& a) { return sockaddrIP(sa(a)); }

uint16_t addrPort(const Addr& a) { return sockaddrPort(sa(a)); }

}  // namespace zc::netsys
