#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/recorder_state.h"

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
    {
        std::lock_guard<std::mutex> lock(r.lifecycleMutex);
        if (!r.started) {
            if (r.prepared) EndPreparedRecording(r);
            return;
        }
    }
    // The consumers wait for "a whole unit, closed, or Stop": the signals below, each
    // under its queue's mutex, cannot pass between a consumer's test and its wait.
    // The producers close their queues once they have written what came before Stop.
    r.stopRequested = true;
    r.speakerStarted = true;
    if (Event* event = r.samplesReadyEvent.load()) event->Set();
    for (VideoQueue* q : {&r.videoQueue}) {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->dataCond.notify_all();
    }
    for (AudioQueue* q : {&r.micQueue, &r.speakerQueue, &r.mixQueue}) {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->dataCond.notify_all();
    }
}

extern "C" SORVANE_API bool IsDone(void) { return gRecorder.done.load(std::memory_order_acquire); }

extern "C" SORVANE_API void SetTimeStampCallback(TimeStampCallback callback) { gRecorder.timeStampCallback = callback; }
