// What each accept error of this system means for the viewer port.
#include <errno.h>
#include <gtest/gtest.h>

#include "base/net.h"

namespace zc {
namespace {

TEST(AcceptFaults, PosixErrors) {
    struct Case {
        int code;
        const char* name;
        AcceptFault fault;
    } cases[] = {
        // One queued client's trouble: the next connection at once.
        {EINTR, "EINTR", AcceptFault::retry},
        {EAGAIN, "EAGAIN", AcceptFault::retry},
        {ECONNABORTED, "ECONNABORTED", AcceptFault::retry},
        {EPROTO, "EPROTO", AcceptFault::retry},
        {ENETDOWN, "ENETDOWN", AcceptFault::retry},
        {EHOSTUNREACH, "EHOSTUNREACH", AcceptFault::retry},
        {ENETUNREACH, "ENETUNREACH", AcceptFault::retry},
        {EPERM, "EPERM", AcceptFault::retry},
        // Shortages that pass: again after a pause.
        {EMFILE, "EMFILE", AcceptFault::pause},
        {ENFILE, "ENFILE", AcceptFault::pause},
        {ENOBUFS, "ENOBUFS", AcceptFault::pause},
        {ENOMEM, "ENOMEM", AcceptFault::pause},
        {EIO, "an error not expected from accept", AcceptFault::pause},
        // The listener is gone: the acceptor ends.
        {EBADF, "EBADF", AcceptFault::closed},
        {ENOTSOCK, "ENOTSOCK", AcceptFault::closed},
        {EINVAL, "EINVAL", AcceptFault::closed},
    };
    for (const Case& c : cases) EXPECT_EQ(acceptFault(c.code), c.fault) << c.name;
}

}  // namespace
}  // namespace zc
