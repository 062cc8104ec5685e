#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "base/net_addr_text.h"
#include "base/net_sys.h"
#include "base/text_win.h"

namespace zc::netsys {

static_assert(sizeof(Addr::raw) >= sizeof(sockaddr_storage));

#ifndef SIO_UDP_CONNRESET  // missing from the MinGW-w64 headers
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

static const sockaddr* sa(const Addr& a) { return reinterpret_cast<const sockaddr*>(a.raw); }
static SOCKET s(Handle h) { return SOCKET(h); }
static int clampLen(size_t n) { return n > size_t(INT_MAX) ? INT_MAX : int(n); }

void startup() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) throw std::runtime_error("Winsock did not start");
}

int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool interrupted(int e) { return e == WSAEINTR; }
bool addressInUse(int e) { return e == WSAEADDRINUSE || e == WSAEACCES; }
AcceptFault acceptFault(int e) {
    switch (e) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAECONNRESET:  // the client reset its connection before it was taken
    case WSAECONNABORTED:
        return AcceptFault::retry;
    case WSANOTINITIALISED:
    case WSAENOTSOCK:
    case WSAEINVAL:       // listen was not called
    case WSAEOPNOTSUPP:   // not a stream socket
        return AcceptFault::closed;
    default:  // WSAEMFILE, WSAENOBUFS, WSAENETDOWN, WSAEINPROGRESS and whatever else may pass
        return AcceptFault::pause;
    }
}
std::string errorText(int e) { return winErrorText(unsigned(e)); }

bool resolve(const std::string& host, uint16_t port, int family, bool passive, Kind kind,
             std::vector<Addr>& out, std::string* err) {
    ADDRINFOW hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    ADDRINFOW* res = nullptr;
    std::wstring h = widen(host), p = std::to_wstring(port);
    if (GetAddrInfoW(host.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res) != 0) {
        if (err) *err = "resolve " + host + ": " + errorText(WSAGetLastError());
        return false;
    }
    for (ADDRINFOW* i = res; i; i = i->ai_next) {
        Addr a;
        std::memcpy(a.raw, i->ai_addr, i->ai_addrlen);
        a.len = int(i->ai_addrlen);
        out.push_back(a);
    }
    FreeAddrInfoW(res);
    if (out.empty() && err) *err = "resolve " + host + ": no address";
    return !out.empty();
}

int familyOf(const Addr& a) { return sa(a)->sa_family == AF_INET6 ? 6 : 4; }

Handle openSocket(int family, Kind kind) {
    SOCKET h = WSASocketW(family == 6 ? AF_INET6 : AF_INET, kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM,
                          kind == Kind::Tcp ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (h == INVALID_SOCKET) return TcpConn::kInvalid;
    if (kind == Kind::Udp) {
        // Without this, an ICMP "port unreachable" for an earlier datagram fails the next receive.
        BOOL off = FALSE;
        DWORD got = 0;
        WSAIoctl(h, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    }
    return Handle(h);
}

void closeSocket(Handle h) { ::closesocket(s(h)); }

bool setNonBlocking(Handle h) {
    u_long on = 1;
    return ioctlsocket(s(h), FIONBIO, &on) == 0;
}

bool setDualStack(Handle h) {
    DWORD off = 0;
    return setsockopt(s(h), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

void setListenerAddressUse(Handle h) {
    // Windows would otherwise let another program bind the same port beside (or over) us.
    BOOL on = TRUE;
    setsockopt(s(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void setNoDelay(Handle h, bool on) {
    BOOL v = on;
    setsockopt(s(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v);
}

bool noDelay(Handle h) {
    DWORD v = 0;
    int n = sizeof v;
    return getsockopt(s(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &n) == 0 && v != 0;
}

void setBroadcast(Handle h, bool on) {
    BOOL v = on;
    setsockopt(s(h), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof v);
}

int bindTo(Handle h, const Addr& a) { return ::bind(s(h), sa(a), a.len) == 0 ? 0 : -1; }
int listenOn(Handle h) { return ::listen(s(h), SOMAXCONN) == 0 ? 0 : -1; }
int connectStart(Handle h, const Addr& a) { return ::connect(s(h), sa(a), a.len) == 0 ? 0 : -1; }

int pendingError(Handle h) {
    int e = 0, len = sizeof e;
    if (getsockopt(s(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) return WSAGetLastError();
    return e;
}

Handle acceptOne(Handle h) {
    SOCKET c = ::accept(s(h), nullptr, nullptr);
    if (c == INVALID_SOCKET) return TcpConn::kInvalid;
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return Handle(c);
}

static int selectOnce(SOCKET h, bool forWrite, int ms) {
    fd_set rw, ex;
    FD_ZERO(&rw);
    FD_ZERO(&ex);
    FD_SET(h, &rw);
    FD_SET(h, &ex);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = ::select(0, forWrite ? nullptr : &rw, forWrite ? &rw : nullptr, &ex, ms < 0 ? nullptr : &tv);
    return r == SOCKET_ERROR ? -1 : r > 0 ? 1 : 0;
}

// True when the socket was shut down (or broke) while nobody was looking: a wait that
// select alone would not end, because shutdown does not wake a blocked select everywhere.
static bool shutDownMeanwhile(SOCKET h, bool forWrite) {
    char c;
    int r = ::recv(h, &c, 1, MSG_PEEK);
    if (r == SOCKET_ERROR) {
        int e = WSAGetLastError();
        return e != WSAEWOULDBLOCK && e != WSAENOTCONN && e != WSAEINPROGRESS;
    }
    return r == 0 && forWrite;  // end of stream: readers were already told by select
}

int waitReady(Handle h, bool forWrite, int ms) {
    // select, not WSAPoll: older WSAPoll never reports a refused non-blocking connect.
    // Long waits go in slices so shutdownBoth from another thread is noticed soon.
    const int kSlice = 100;
    for (;;) {
        int slice = ms < 0 || ms > kSlice ? kSlice : ms;
        int r = selectOnce(s(h), forWrite, slice);
        if (r != 0) return r;
        if (shutDownMeanwhile(s(h), forWrite)) return 1;
        if (ms >= 0) {
            ms -= slice;
            if (ms <= 0) return 0;
        }
    }
}

long recvSome(Handle h, void* buf, size_t n) {
    int r = ::recv(s(h), static_cast<char*>(buf), clampLen(n), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long sendSome(Handle h, const void* buf, size_t n) {
    int r = ::send(s(h), static_cast<const char*>(buf), clampLen(n), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long recvFromSome(Handle h, void* buf, size_t n, Addr& from) {
    int len = sizeof from.raw;
    int r = ::recvfrom(s(h), static_cast<char*>(buf), clampLen(n), 0, reinterpret_cast<sockaddr*>(from.raw), &len);
    from.len = len;
    // A datagram larger than the buffer arrives cut short, as it does on POSIX.
    if (r == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return long(clampLen(n));
    return r == SOCKET_ERROR ? -1 : r;
}

long sendToAddr(Handle h, const void* buf, size_t n, const Addr& to) {
    int r = ::sendto(s(h), static_cast<const char*>(buf), clampLen(n), 0, sa(to), to.len);
    return r == SOCKET_ERROR ? -1 : r;
}

bool localAddr(Handle h, Addr& a) {
    int len = sizeof a.raw;
    if (getsockname(s(h), reinterpret_cast<sockaddr*>(a.raw), &len) != 0) return false;
    a.len = len;
    return true;
}

bool peerAddr(Handle h, Addr& a) {
    int len = sizeof a.raw;
    if (getpeername(s(h), reinterpret_cast<sockaddr*>(a.raw), &len) != 0) return false;
    a.len = len;
    return true;
}

void shutdownBoth(Handle h) { ::shutdown(s(h), SD_BOTH); }

std::string addrIP(const Addr& a) { return sockaddrIP(sa(a)); }

uint16_t addrPort(const Addr& a) { return sockaddrPort(sa(a)); }

}  // namespace zc::netsys
