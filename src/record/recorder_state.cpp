#include "record/recorder_state.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "platform/library_thread.h"
#include "platform/process_exit.h"

namespace sorvane {

RecorderState& gRecorder = *new RecorderState;

namespace {

// The unload of the library (exit or dlclose on Linux, FreeLibrary or process exit
// on Windows) with a recording still running: it is finished if that can be done,
// and the unload never waits beyond a bound.
struct UnloadGuard {
    ~UnloadGuard();
} unloadGuard;

UnloadGuard::~UnloadGuard() {
    KeepLibraryThroughExit();
    RecorderState& r = gRecorder;
    const bool running = r.life.started.load() && !r.life.done.load(std::memory_order_acquire);
    if (ThreadsEndedByProcessExit()) {
        // Nothing can finish the recording but this thread, and no lock the lost
        // threads held may be waited for: what the muxer has is written if it was
        // left between writes, and the record is left to the ending process.
        if (running && r.life.headerWritten.load()) FinishOutputAfterThreadsEnded(r.out);
        return;
    }
    if (running) {
        // The host's own objects (its logger among them) may be gone at exit: the
        // finish below tells it nothing.
        DropLogCallbackAtExit();
        r.RequestStop();
        constexpr auto kFinishWait = std::chrono::seconds(10);
        // The threads still use the record past the bound: it is left to the process.
        if (!r.life.WaitDone(kFinishWait)) return;
    } else {
        // A host that saw IsDone may unload while the mux thread still signals it:
        // this waits for that signal's end (it holds the same lock).
        r.life.WaitDone(std::chrono::milliseconds(0));
    }
    // Done while still started: a capture thread waits on a sound source that does
    // not answer, and holds the sound part; the record is left to the process.
    if (r.life.started.load()) return;
    if (r.video.samplerThread.joinable()) r.video.samplerThread.join();
    // A recording prepared and never started still holds its sound devices; under the
    // loader's lock they are left to the process rather than released.
    if (UnloadHoldsLoaderLock()) r.sound.LeaveToProcess();
    r.ReleaseRecorder();
    delete &r;
}

}  // namespace

RecorderState::RecorderState() {
    avdevice_register_all();
    video.stats = out.stats = &stats;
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
    life.FinishStatus();
    life.MarkDone();
}

void RecorderState::EndRecording() {
    ReleaseRecorder();
    // Under the lock Init takes: an Init either sees the recording running or wholly
    // done, never reset and not yet done (it would pass, and this thread would then
    // overwrite the new recording's status and set its done). "All done!" waits for
    // the lock's release: a callback may call Init or Stop.
    const HostLogAfterLocks afterLock;
    std::lock_guard<std::mutex> lock(life.mutex);
    ResetAfterRecording();
    MarkDone();
}

void RecorderState::RequestStop() {
    // Where the sound tracks end: the capture threads cut or pad to this moment.
    life.timeline.MarkStop();
    // The consumers wait for "a whole unit, closed, or Stop": the signals below, each
    // under its queue's mutex, cannot pass between a consumer's test and its wait.
    // The producers close their queues once they have written what came before Stop.
    life.stopRequested = true;
    video.videoQueue.WakeReaders();
    sound.WakeAll();
}

}  // namespace sorvane
