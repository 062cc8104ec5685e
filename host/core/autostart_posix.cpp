#include "host/core/autostart.h"

namespace zc {

std::string regTool() { return "reg"; }

}  // namespace zc
