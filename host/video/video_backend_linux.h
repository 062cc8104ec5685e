// The Linux host's encoder tables, open to tests: they depend on the GPU render node found.
#pragma once
#include <string>
#include <vector>

#include "host/video/encoders.h"

namespace zc {

// The first render node ("renderD128" and up, in number order) in `dir` that can be opened for
// reading and writing, as a full path; "" when there is none.
std::string findRenderNode(const std::string& dir);

// The tables for a render node ("" = none: no VA-API rows).
std::vector<EncDef> linuxH264Encoders(const std::string& renderNode);
std::vector<EncDef> linuxHevcEncoders(const std::string& renderNode);

// Tests only, while nothing reads the tables: look for the render node in `dir` (normally
// "/dev/dri") and rebuild the system tables from what is found there.
void setRenderNodeDirForTest(const std::string& dir);

}  // namespace zc
