#include "host/picture/refine.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

// The capture loop's cycles on scripted time: each row is one cycle at `t` ms, whether its
// capture changed, and what the refiner must answer.
TEST(StillPictureRefiner, OnePictureAfterTheSpellAndNoneBeforeTheNextChange) {
    using std::chrono::milliseconds;
    StillPictureRefiner r(milliseconds(150));
    const MonoTime t0 = MonoTime{} + std::chrono::hours(1);
    struct Row {
        int t;
        bool changed;
        int q, rq;
        bool due;
        bool taken;     // the offer's fate, when due
        int refreshQ;   // the quality of a job the loop makes anyway in this cycle
        const char* why;
    } rows[] = {
        {0, false, 70, 92, false, false, 70, "the first cycle counts as a change"},
        {100, false, 70, 92, false, false, 70, "still, not for the spell yet"},
        {149, false, 70, 92, false, false, 70, "one ms short"},
        {150, false, 70, 92, true, false, 70, "due; the queue was full"},
        {200, false, 70, 92, true, true, 92, "still due on the next cycle; taken"},
        {400, false, 70, 92, false, false, 92, "not again; a refresh keeps the sharp picture"},
        {1400, false, 70, 92, false, false, 92, "nor a second later"},
        {1450, true, 70, 92, false, false, 70, "a change: the spell starts over"},
        {1550, false, 70, 92, false, false, 70, "not yet"},
        {1560, true, 70, 92, false, false, 70, "another change during the spell"},
        {1700, false, 70, 92, false, false, 70, "the spell counts from the last change"},
        {1710, false, 70, 92, true, true, 92, "due"},
        {1720, false, 70, 92, false, false, 92, "sharp"},
        {2000, true, 92, 92, false, false, 92, "quality as high as the refinement's"},
        {3000, false, 92, 92, false, false, 92, "nothing to refine"},
        {3100, false, 95, 92, false, false, 95, "nor above it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.t) + " ms: " + row.why);
        EXPECT_EQ(r.onCycle(t0 + milliseconds(row.t), row.changed, row.q, row.rq), row.due);
        if (row.due) r.offered(row.taken);
        EXPECT_EQ(r.quality(row.q, row.rq), row.refreshQ);
    }
}

}  // namespace
}  // namespace zc
