#include "sync/recording_clock.h"

#include "core/ffmpeg.h"
#include "core/recorder_state.h"

namespace sorvane {

int64_t RecordingElapsedUs() { return av_gettime() - recordingStartTime.load(); }

int64_t RecordingEndUs(const RecorderState& r) {
    const int64_t stoppedAt = r.stopRequestedAt.load();
    return stoppedAt != 0 ? stoppedAt - recordingStartTime.load() : RecordingElapsedUs();
}

}  // namespace sorvane
