// TCP and UDP sockets with deadlines, over BSD sockets or Winsock.
// Every call that can block takes a time limit; a limit of `kForever` waits without one.
// Failures come back as false (or an invalid object) with the reason in `err` when given.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zc {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kForever{-1};

// Starts Winsock once per process; a no-op elsewhere. Every constructor below calls it.
void netInit();

class TcpConn {
public:
    TcpConn() = default;
    ~TcpConn();
    TcpConn(TcpConn&& o) noexcept;
    TcpConn& operator=(TcpConn&& o) noexcept;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // host may be a name or a literal IPv4/IPv6 address. Blocks at most `limit`.
    static TcpConn connect(const std::string& host, uint16_t port, Millis limit, std::string* err = nullptr);

    bool valid() const { return fd_ != kInvalid; }
    // Reads exactly n bytes or fails (peer closed, error, or `limit` passed for the whole call).
    // On a timeout `timedOut()` is true afterwards.
    bool readExactly(void* buf, size_t n, Millis limit, std::string* err = nullptr);
    // Reads whatever is available (at most n, at least 1); 0 on end of stream or error/timeout.
    size_t readSome(void* buf, size_t n, Millis limit, std::string* err = nullptr);
    // Writes all n bytes or fails; the limit covers the whole call.
    bool writeAll(const void* buf, size_t n, Millis limit, std::string* err = nullptr);
    bool timedOut() const { return timedOut_; }
    void setNoDelay(bool on);
    // Whether small writes go out at once (TCP_NODELAY), as the system reports it.
    bool noDelay() const;
    // Remote address as text without the port ("192.168.1.10", "::1"); IPv4-mapped IPv6 is
    // shown as plain IPv4. Empty when unknown.
    std::string remoteIP() const;
    uint16_t remotePort() const;
    std::string localIP() const;
    uint16_t localPort() const;
    // Wakes any reader or writer blocked on this connection (safe from another thread).
    void shutdownBoth();
    void close();

    using Handle = intptr_t;
    static constexpr Handle kInvalid = -1;
    explicit TcpConn(Handle fd) : fd_(fd) {}

private:
    Handle fd_ = kInvalid;
    // Readers and writers of one connection run on different threads.
    std::atomic<bool> timedOut_{false};
};

// How accept treats one of this system's errors (errno, or WSAGetLastError on Windows).
enum class AcceptFault {
    retry,   // the queued client gave up or its connection failed: take the next one at once
    pause,   // a passing shortage (descriptors, buffers, network down): try again shortly
    closed,  // the listener itself is gone or was never listening: nothing will ever come
};
AcceptFault acceptFault(int code);

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& o) noexcept;
    TcpListener& operator=(TcpListener&& o) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // host "" = all interfaces, IPv4 and IPv6 on one dual-stack socket (falls back to IPv4 only
    // when the system has no IPv6). port 0 picks a free port. No address reuse across live sockets.
    static TcpListener listen(const std::string& host, uint16_t port, std::string* err = nullptr);
    bool valid() const { return fd_ != TcpConn::kInvalid; }
    uint16_t port() const;
    // Blocks until a connection arrives or the listener is closed; invalid on failure, with
    // `fault` telling whether it may pass (pause) or the listener is gone (closed). Faults that
    // only concern one queued client are retried inside.
    TcpConn accept(std::string* err = nullptr, AcceptFault* fault = nullptr);
    // Safe from another thread: a thread blocked in accept() wakes with an invalid connection.
    void close();

private:
    std::atomic<TcpConn::Handle> fd_{TcpConn::kInvalid};
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // IPv4 only. host "" = all interfaces; port 0 picks a free port.
    static UdpSocket bind(const std::string& host, uint16_t port, std::string* err = nullptr);
    bool valid() const { return fd_ != TcpConn::kInvalid; }
    uint16_t port() const;
    void setBroadcast(bool on);
    // Returns the datagram length (0 is a valid empty datagram), or -1 on error/timeout.
    long recvFrom(void* buf, size_t n, std::string& fromIP, uint16_t& fromPort, Millis limit,
                  std::string* err = nullptr);
    bool sendTo(const void* buf, size_t n, const std::string& ip, uint16_t port, std::string* err = nullptr);
    void close();

private:
    TcpConn::Handle fd_ = TcpConn::kInvalid;
};

}  // namespace zc
