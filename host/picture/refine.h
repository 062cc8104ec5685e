// A still screen sent once more at a high quality: what is read (text, mostly) ends up sharp,
// while anything that moves keeps going at the quality setting.
#pragma once
#include <chrono>

#include "base/clock.h"

namespace zc {

// How long a part of the screen must stay unchanged before it is re-sent at the refinement
// quality. Shorter refines text that a terminal or an editor is about to change again (bytes
// for nothing); longer leaves a screen being read soft for longer than the eye notices.
inline constexpr std::chrono::milliseconds kStillSpell{150};

// Whole-picture viewers: decides, cycle by cycle of the capture loop, when one picture of the
// still screen goes out at the refinement quality. Not thread-safe: the capture loop's own.
class StillPictureRefiner {
public:
    explicit StillPictureRefiner(std::chrono::nanoseconds spell = kStillSpell) : spell_(spell) {}

    // Told on every cycle at `now` whether the capture differs from the one before (the first
    // cycle counts as a change). Returns true when a refined picture is due now: the screen
    // has been unchanged for the spell since its last change, none has gone since, and the
    // refinement quality is above the quality the pictures went at. Keeps returning true on
    // later cycles until offered(true) is called.
    bool onCycle(MonoTime now, bool changed, int quality, int refineQuality);
    // The offer of the refined picture was taken (true) or lost to a full queue (false: it is
    // due again on the next cycle).
    void offered(bool taken);
    // The quality for a picture of the capture just seen, for a job the loop makes anyway (the
    // refresh of an unchanged screen): once the still screen was refined, a refresh at the lower
    // quality would undo it on the viewer, so it goes at the refinement quality too.
    int quality(int quality, int refineQuality) const;
    // When the refined picture falls due if nothing changes meanwhile; the time point's maximum
    // when none is waiting (already refined, or nothing seen yet). A loop that waits for damage
    // instead of grabbing at a rate grabs again by then.
    MonoTime due() const;

private:
    std::chrono::nanoseconds spell_;
    bool seen_ = false;
    MonoTime changedAt_{};
    bool refined_ = false;
};

}  // namespace zc
