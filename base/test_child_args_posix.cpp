#include "base/test_child_args.h"

namespace zc {
std::vector<std::string> childArgs(int argc, char** argv) { return {argv, argv + argc}; }
}  // namespace zc
