#include "sync/recording_clock.h"

#include <algorithm>

#include "core/ffmpeg.h"
#include "core/lifecycle.h"

namespace sorvane {

int64_t RecordingElapsedUs() { return av_gettime() - recordingStartTime.load(); }

int64_t RecordingEndUs(const Lifecycle& life, int64_t nowUs) {
    const int64_t stoppedAt = life.stopRequestedAt.load();
    if (stoppedAt == 0) return nowUs;
    // How long ago Stop came, taken off the caller's now.
    return std::max<int64_t>(0, nowUs - std::max<int64_t>(0, av_gettime() - stoppedAt));
}

}  // namespace sorvane
