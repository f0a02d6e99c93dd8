#pragma once
// The recording's clock: microseconds since the first image, on the clock the video
// sampler schedules its frames by, so that sound and picture share one time line.
#include <cstdint>

namespace sorvane {

struct Lifecycle;

// Now on the recording's clock. Any thread, once the first image has started it.
int64_t RecordingElapsedUs();

// Where the recording ends, on a clock that reads nowUs at this moment: Stop's
// moment, or nowUs while Stop has not come yet. Any thread.
int64_t RecordingEndUs(const Lifecycle& life, int64_t nowUs);

}  // namespace sorvane
