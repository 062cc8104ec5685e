#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace zc::standin {
// Without this the C runtime would turn every 0x0A of the stream into 0x0D 0x0A.
void binaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
}  // namespace zc::standin
