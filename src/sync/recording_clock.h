#pragma once
// The recording's clock: microseconds since the first image, on the monotonic clock
// (core/clock.h NowUs) the video sampler schedules its frames by, so that sound and
// picture share one time line that a step of the wall clock does not move.
#include <cstdint>

namespace sorvane {

struct Lifecycle;

// Now on the recording's clock. Any thread, once the first image has started it.
int64_t RecordingElapsedUs();

// Where the recording ends, on a clock that reads nowUs at this moment: Stop's
// moment, or nowUs while Stop has not come yet. Any thread.
int64_t RecordingEndUs(const Lifecycle& life, int64_t nowUs);

// A moment of the monotonic clock on the wall clock (av_gettime's, which some devices
// stamp packets with), by its age: nowWallUs and nowMonotonicUs are read together. A
// step of the wall clock since that moment does not move the result relative to the
// stamps the wall clock gives now.
int64_t MonotonicToWallClockUs(int64_t monotonicUs, int64_t nowWallUs, int64_t nowMonotonicUs);

// The first image's moment on the wall clock as it reads now: what wall-clock packet
// stamps are compared with to tell sound captured before the recording. Any thread,
// once the first image has started the recording.
int64_t RecordingStartOnWallClockUs();

}  // namespace sorvane
