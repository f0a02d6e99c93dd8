// Pause and Resume: the timeline stands still and the workers wait or drop what
// comes, until Resume; see core/timeline.h.
#include <atomic>

#include "api/recording.h"
#include "core/log.h"
#include "record/recorder_state.h"
#include "sorvane.h"

using namespace sorvane;

namespace {

// Once per recording each, like the other misuse messages; cleared by Init.
std::atomic<bool> gSaidNotRecording{false}, gSaidPaused{false}, gSaidNotPaused{false};

void SayOnce(std::atomic<bool>& said, const char* message) {
    if (!said.exchange(true)) Log("%s", message);
}

// A recording the host can pause: its first image came and Stop did not.
bool Recording(const RecorderState& r) { return r.life.started && !r.life.stopRequested && !r.life.done; }

}  // namespace

void sorvane::ResetPauseNotes() { gSaidNotRecording = gSaidPaused = gSaidNotPaused = false; }

extern "C" SORVANE_API void Pause(void) {
    RecorderState& r = gRecorder;
    std::lock_guard<std::mutex> lock(r.life.mutex);
    if (!Recording(r)) {
        SayOnce(gSaidNotRecording, "Pause: no recording is under way (it starts with the first image)\n");
        return;
    }
    if (!r.life.timeline.Pause()) SayOnce(gSaidPaused, "Pause: the recording is already paused\n");
}

extern "C" SORVANE_API void Resume(void) {
    RecorderState& r = gRecorder;
    std::lock_guard<std::mutex> lock(r.life.mutex);
    if (!Recording(r)) {
        SayOnce(gSaidNotRecording, "Resume: no recording is under way (it starts with the first image)\n");
        return;
    }
    if (!r.life.timeline.Resume()) {
        SayOnce(gSaidNotPaused, "Resume: the recording is not paused\n");
        return;
    }
    // The sampler waits for the resume on the frame queue's condition.
    r.video.videoQueue.WakeReaders();
}
