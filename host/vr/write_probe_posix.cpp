#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/vr/write_probe.h"

namespace zc {

std::string probeWritable(const std::string& path) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Neither O_TRUNC nor a write: an existing file keeps its bytes and its modification time.
    const int flags = O_WRONLY | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return "open " + path + " for writing: " + strerror(errno);
    ::close(fd);
    if (!exists) ::unlink(path.c_str());
    return "";
}

}  // namespace zc
