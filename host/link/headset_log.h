// Log files uploaded by viewers ('L'), appended to headset.log in the data folder.
#pragma once
#include <string>

#include "base/bytes.h"

namespace zc {

inline constexpr uint64_t kHeadsetLogLimit = 4194304;  // emptied before an upload once above this

// Appends a header line naming the time and `address` (with port), then the bytes unchanged.
// A file that cannot be written drops the upload silently.
void saveHeadsetLog(const std::string& address, const Bytes& text);
void saveHeadsetLogIn(const std::string& dir, const std::string& address, const Bytes& text);

}  // namespace zc
