/*
 * Keeps when the screen last changed and whether its refined picture went out; a change resets
 * both. Example with a 150 ms spell: a change at 1000 ms makes onCycle true from 1150 ms until
 * offered(true).
 */
#include "host/picture/refine.h"

namespace zc {

bool StillPictureRefiner::onCycle(MonoTime now, bool changed, int quality, int refineQuality) {
    if (changed || !seen_) {
        seen_ = true;
        changedAt_ = now;
        refined_ = false;
        return false;
    }
    return !refined_ && refineQuality > quality && now - changedAt_ >= spell_;
}

void StillPictureRefiner::offered(bool taken) {
    if (taken) refined_ = true;
}

int StillPictureRefiner::quality(int quality, int refineQuality) const {
    return refined_ && refineQuality > quality ? refineQuality : quality;
}

MonoTime StillPictureRefiner::due() const {
    return seen_ && !refined_ ? changedAt_ + spell_ : MonoTime::max();
}

}  // namespace zc
