// The Linux release is the host program alone: ffmpeg and adb come from the system's packages
// and are found on PATH, and there is no gamepad library or SteamVR driver beside it, so there
// is no companion file to check and the video stream is not withheld.
#include "host/core/integrity.h"

namespace zc {

const std::vector<CompanionFile>& companionFiles() {
    static const std::vector<CompanionFile> rows;
    return rows;
}

}  // namespace zc
