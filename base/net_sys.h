// The thin layer between the portable socket logic in net.cpp and BSD sockets or Winsock.
// One implementation per system (net_posix.cpp, net_win.cpp). Sockets come back
// non-inheritable; addresses travel as opaque storage so no system header leaks out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/net.h"

namespace zc::netsys {

using Handle = TcpConn::Handle;

struct Addr {
    alignas(8) unsigned char raw[128] = {};  // a sockaddr_storage on both systems
    int len = 0;
};

enum class Kind { Tcp, Udp };

void startup();
int lastError();
bool wouldBlock(int e);  // also "connect in progress"
bool interrupted(int e);
bool addressInUse(int e);
// What an accept error means on this system.
AcceptFault acceptFault(int e);
std::string errorText(int e);

// Numeric addresses or names. passive: for bind (empty host means the wildcard of `family`).
// family 0 = any, 4 or 6.
bool resolve(const std::string& host, uint16_t port, int family, bool passive, Kind kind,
             std::vector<Addr>& out, std::string* err);
int familyOf(const Addr& a);  // 4 or 6

Handle openSocket(int family, Kind kind);  // kInvalid on failure (lastError() tells why)
void closeSocket(Handle h);
bool setNonBlocking(Handle h);
bool setDualStack(Handle h);
// Keeps a second listener off a port that a live socket holds, on both systems.
void setListenerAddressUse(Handle h);
void setNoDelay(Handle h, bool on);
bool noDelay(Handle h);
void setBroadcast(Handle h, bool on);
int bindTo(Handle h, const Addr& a);       // 0 or -1
int listenOn(Handle h);                    // 0 or -1
int connectStart(Handle h, const Addr& a); // 0, or -1 (wouldBlock() when in progress)
int pendingError(Handle h);                // the outcome of a finished non-blocking connect
Handle acceptOne(Handle h);
// 1 ready, 0 timed out, -1 error. ms < 0 waits without limit.
int waitReady(Handle h, bool forWrite, int ms);
long recvSome(Handle h, void* buf, size_t n);
long sendSome(Handle h, const void* buf, size_t n);  // never raises SIGPIPE
long recvFromSome(Handle h, void* buf, size_t n, Addr& from);
long sendToAddr(Handle h, const void* buf, size_t n, const Addr& to);
bool localAddr(Handle h, Addr& a);
bool peerAddr(Handle h, Addr& a);
void shutdownBoth(Handle h);

std::string addrIP(const Addr& a);  // IPv4-mapped IPv6 comes back as plain IPv4
uint16_t addrPort(const Addr& a);

}  // namespace zc::netsys
