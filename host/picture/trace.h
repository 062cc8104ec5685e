// Where one picture's time goes on its way from the capture loop to the viewers. The
// end-to-end benchmark installs a sink and prints each stage's share; the host never does, and
// then a mark costs one load of a null pointer and no clock reading.
#pragma once
#include <atomic>
#include <cstdint>

namespace zc {

enum class PictureStage : uint8_t {
    JobTaken,    // an encode worker has taken the job of capture `seq`
    ConvStart,   // the conversion of the capture `seq` begins
    ConvEnd,     // its YCbCr picture is complete
    StripStart,      // strip `index` of its JPEG starts (with its rows' conversion, if any)
    StripConverted,  // strip `index`'s rows are converted, its encode begins
    StripEnd,    // strip `index` is encoded
    Joined,      // the whole JPEG (or 'F' message) is ready
    Published,   // accepted: on the picture hub, or dropped as late (index 1)
    DeltaStart,  // a delta sender starts building a delta of `seq`
    DeltaEnd,    // that delta is built (index 1: nothing changed)
};

class PictureTraceSink {
public:
    virtual ~PictureTraceSink() = default;
    // Called on whichever thread reached the stage; must be thread-safe and quick.
    virtual void mark(uint64_t seq, PictureStage stage, uint32_t index) = 0;
};

// Null unless a benchmark watches. The sink must outlive every picture task that may still
// mark after it is removed: set it before the path starts and clear it after the path has
// stopped.
extern std::atomic<PictureTraceSink*> pictureTraceSink;

inline void traceMark(uint64_t seq, PictureStage stage, uint32_t index = 0) {
    if (PictureTraceSink* s = pictureTraceSink.load(std::memory_order_acquire)) s->mark(seq, stage, index);
}

}  // namespace zc
