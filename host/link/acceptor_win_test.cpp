// What each accept error of Winsock means for the viewer port.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "base/net.h"

namespace zc {
namespace {

TEST(AcceptFaults, WinsockErrors) {
    struct Case {
        int code;
        const char* name;
        AcceptFault fault;
    } cases[] = {
        // One queued client's trouble: the next connection at once.
        {WSAEINTR, "WSAEINTR", AcceptFault::retry},
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK", AcceptFault::retry},
        {WSAECONNRESET, "WSAECONNRESET", AcceptFault::retry},
        {WSAECONNABORTED, "WSAECONNABORTED", AcceptFault::retry},
        // Shortages that pass: again after a pause.
        {WSAEMFILE, "WSAEMFILE", AcceptFault::pause},
        {WSAENOBUFS, "WSAENOBUFS", AcceptFault::pause},
        {WSAENETDOWN, "WSAENETDOWN", AcceptFault::pause},
        {WSAEINPROGRESS, "WSAEINPROGRESS", AcceptFault::pause},
        {WSAEHOSTUNREACH, "an error not expected from accept", AcceptFault::pause},
        // The listener is gone: the acceptor ends.
        {WSANOTINITIALISED, "WSANOTINITIALISED", AcceptFault::closed},
        {WSAENOTSOCK, "WSAENOTSOCK", AcceptFault::closed},
        {WSAEINVAL, "WSAEINVAL", AcceptFault::closed},
        {WSAEOPNOTSUPP, "WSAEOPNOTSUPP", AcceptFault::closed},
    };
    for (const Case& c : cases) EXPECT_EQ(acceptFault(c.code), c.fault) << c.name;
}

}  // namespace
}  // namespace zc
