// One viewer connection: the hello, the messages given on the command line, then everything the
// host sends until a stop condition, with keep-alives and delta acknowledgements on the way.
#pragma once
#include <atomic>
#include <ostream>

#include "tools/zcview/options.h"

namespace zc::view {

// Returns the exit status (Exit); progress goes to `out`, the one-line failure to `err`.
int runViewer(const Options& o, std::ostream& out, std::ostream& err, const std::atomic<bool>* interrupted);

}  // namespace zc::view
