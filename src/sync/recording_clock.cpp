#include "sync/recording_clock.h"

#include <algorithm>

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/lifecycle.h"

namespace sorvane {

int64_t RecordingElapsedUs() { return NowUs() - recordingStartTime.load(); }

int64_t RecordingEndUs(const Lifecycle& life, int64_t nowUs) {
    const int64_t stoppedAt = life.stopRequestedAt.load();
    if (stoppedAt == 0) return nowUs;
    // How long ago Stop came, taken off the caller's now.
    return std::max<int64_t>(0, nowUs - std::max<int64_t>(0, NowUs() - stoppedAt));
}

int64_t MonotonicToWallClockUs(int64_t monotonicUs, int64_t nowWallUs, int64_t nowMonotonicUs) {
    return nowWallUs - (nowMonotonicUs - monotonicUs);
}

int64_t RecordingStartOnWallClockUs() {
    // The start is converted rather than each packet: the one conversion of device
    // time, and the comparison stays in the packets' own time base.
    const int64_t nowWall = av_gettime();
    return MonotonicToWallClockUs(recordingStartTime.load(), nowWall, NowUs());
}

}  // namespace sorvane
