#include "record/recorder_state.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/log.h"

namespace sorvane {

RecorderState gRecorder;
std::atomic<int64_t> recordingStartTime{0};

RecorderState::RecorderState() {
    avdevice_register_all();
}

RecorderState::~RecorderState() {
    if (life.started.load() && !life.done.load(std::memory_order_acquire)) {
        // Unloaded mid-recording: finish the file if the threads manage within a bound.
        RequestStop();
        constexpr auto kFinishWait = std::chrono::seconds(10);
        if (!life.WaitDone(kFinishWait)) {
            // The threads still use the record; leaving it to the process is safer than freeing it.
            if (video.samplerThread.joinable()) video.samplerThread.detach();
            return;
        }
    }
    if (video.samplerThread.joinable()) video.samplerThread.join();
    ReleaseRecorder();
}

void RecorderState::ReleaseRecorder() {
    video.Release();
    sound.Release();
    out.Release();
#if defined(__GLIBC__)
    // glibc keeps freed heap for reuse: a recording's frames and queues would stay
    // resident after it (about 290 MiB after twenty 720p recordings).
    malloc_trim(0);
#endif
}

void RecorderState::ResetAfterRecording() {
    video.Reset();
    sound.Reset();
    out.Reset();
    life.Reset();
}

void RecorderState::EndRecordingQuietly() {
    ReleaseRecorder();
    ResetAfterRecording();
}

void RecorderState::MarkDone() {
    Log("All done!\n");
    life.MarkDone();
}

void RecorderState::EndRecording() {
    EndRecordingQuietly();
    MarkDone();
}

void RecorderState::RequestStop() {
    // Where the sound tracks end: the capture threads cut or pad to this moment.
    life.stopRequestedAt = NowUs();
    // The consumers wait for "a whole unit, closed, or Stop": the signals below, each
    // under its queue's mutex, cannot pass between a consumer's test and its wait.
    // The producers close their queues once they have written what came before Stop.
    life.stopRequested = true;
    video.videoQueue.WakeReaders();
    sound.WakeAll();
}

}  // namespace sorvane
