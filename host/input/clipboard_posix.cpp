#include "host/input/clipboard.h"

namespace zc {

// Native builds have no system clipboard; copy and paste stay inside the process.
Clipboard& systemClipboard() {
    static MemoryClipboard cb;
    return cb;
}

}  // namespace zc
