#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "record/recorder_state.h"

using namespace sorvane;

namespace {

// Stop before the first image: nothing was recorded, so the prepared recording is
// ended at once instead of waiting for threads that never started.
void EndPreparedRecording(RecorderState& r) {
    DiscardPreparedRecording(r);
    r.MarkDone();
}

}  // namespace

extern "C" SORVANE_API void Stop(void) {
    RecorderState& r = gRecorder;
    // "All done!" reaches the host's callback after the lock: it may call Stop or Init.
    const HostLogAfterLocks afterLock;
    std::lock_guard<std::mutex> lock(r.life.mutex);
    if (r.life.initializing) {
        r.life.stopDuringInit = true;
        return;
    }
    if (r.life.writingHeader) {
        // The first image writes the header without the lock; it stops the recording
        // right after.
        r.life.stopDuringHeader = true;
        return;
    }
    if (!r.life.started) {
        // Before the first image the end time is never read; Init clears it.
        if (r.life.prepared) EndPreparedRecording(r);
        return;
    }
    r.RequestStop();
}

extern "C" SORVANE_API bool IsDone(void) { return gRecorder.life.done.load(std::memory_order_acquire); }

extern "C" SORVANE_API void SetTimeStampCallback(TimeStampCallback callback) { gRecorder.out.timeStampCallback = callback; }

extern "C" SORVANE_API void SetLogCallback(LogCallback callback) { SetLogLineCallback(callback); }

extern "C" SORVANE_API int32_t GetRecordingStatus(void) { return static_cast<int32_t>(gRecorder.life.Status()); }
