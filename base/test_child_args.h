#pragma once
#include <string>
#include <vector>

namespace zc {
// The program's arguments as UTF-8, with its outputs set to pass bytes through unchanged.
std::vector<std::string> childArgs(int argc, char** argv);
}
