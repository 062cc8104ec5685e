#include "host/core/state.h"

namespace zc {
HostStateRecord HostState;
std::atomic<bool> filesVerified{true};
}  // namespace zc
