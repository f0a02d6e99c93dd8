#pragma once
// The life of one recording: what every thread may ask of it (started, stopping,
// done) and its timeline. Written by the exports and the mux thread; read by
// every worker. The flags are atomic; `mutex` orders Init, the first image and Stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/timeline.h"

namespace sorvane {

// How the last recording ended; the values of SORVANE_STATUS_* in sorvane.h.
enum class RecordingStatus : int32_t {
    Complete = 0,
    None = 1,            // no recording since the library was loaded, or the last Init failed
    Running = 2,         // prepared or recording, no failure known yet
    NothingRecorded = 3, // stopped before the first image
    SourceLost = 4,      // complete, but a sound source was gone at the end (silence stands in)
    OutputFailed = 5,    // writing the output failed (header, packet or trailer)
    DiskFull = 6,
    OutputLost = 7,      // the network peer or pipe reader went away
    Failed = 8,          // the recorder itself: threads, memory, an encoder
    Paused = 9,          // running, paused by the host, no failure known yet
};

struct Lifecycle {
    std::atomic<bool> prepared{false};       // Init succeeded and the recording has not ended
    std::atomic<bool> started{false};        // the first image started the threads
    std::atomic<bool> headerWritten{false};  // the first image wrote the output's header
    std::atomic<bool> stopRequested{false};
    // The recording's time: begun by the first image, Stop's moment stored before
    // stopRequested.
    Timeline timeline;
    // What IsDone reports: true while no recording is prepared or running (from the
    // load, after a refused Init, after the end), false from a successful Init to the
    // end of that recording. Set as the last write of a recording: stored release,
    // loaded acquire.
    std::atomic<bool> done{true};
    // Serialises Init, the start of a recording (first image) and Stop, which may come
    // from another host thread.
    std::mutex mutex;
    // Guarded by mutex: an Init is under way, and a Stop came meanwhile. Stop does not
    // wait for Init (it returns at once); Init ends what it prepared when it is done.
    bool initializing = false;
    bool stopDuringInit = false;
    // Guarded by mutex: the first image writes the output's header with the mutex
    // released (a peer may take seconds), so Stop never waits for it. A Stop meanwhile
    // only requests the stop; the recording ends right after the header.
    bool writingHeader = false;
    bool stopDuringHeader = false;

    bool Stopping() const { return stopRequested.load(); }

    // The status. Init begins it; the failure points and the capture threads (which
    // otherwise only read the life, hence const) note what went wrong; the end of the
    // recording fixes it before done.
    void BeginStatus() {
        failure_ = RecordingStatus::Complete;
        sourcesLost_ = 0;
        recorded_ = false;
        status_ = RecordingStatus::None;
    }
    // Init succeeded: IsDone reports 0 until the recording ends.
    void MarkPrepared() {
        ClearDone();
        status_ = RecordingStatus::Running;
    }
    void MarkRecorded() { recorded_ = true; }
    // The first failure is kept: what follows it (a trailer after a full disk) is its echo.
    void NoteFailure(RecordingStatus failure) const {
        RecordingStatus none = RecordingStatus::Complete;
        failure_.compare_exchange_strong(none, failure);
    }
    void NoteSourceLost() const { ++sourcesLost_; }
    void NoteSourceBack() const { --sourcesLost_; }
    void FinishStatus() {
        RecordingStatus end = failure_;
        if (!recorded_) end = RecordingStatus::NothingRecorded;
        else if (end == RecordingStatus::Complete && sourcesLost_ > 0) end = RecordingStatus::SourceLost;
        status_ = end;
    }
    // While running, a failure shows at once: the recording then only waits for Stop.
    RecordingStatus Status() const {
        const RecordingStatus s = status_;
        if (s != RecordingStatus::Running) return s;
        const RecordingStatus f = failure_;
        if (f != RecordingStatus::Complete) return f;
        return timeline.Paused() ? RecordingStatus::Paused : s;
    }
    // Sets done and wakes WaitDone; the last write of a recording. The wake-up is
    // under the lock, so that once WaitDone has seen done this call has ended and the
    // record may be freed.
    void MarkDone() {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done.store(true, std::memory_order_release);
        doneCond_.notify_all();
    }
    // A recording is prepared: not done until it ends.
    void ClearDone() {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done.store(false, std::memory_order_release);
    }
    // Nobody may be inside MarkDone while the mutex and the condition go.
    ~Lifecycle() { std::lock_guard<std::mutex> lock(doneMutex_); }
    // True once MarkDone ran, false when the timeout passed first.
    bool WaitDone(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(doneMutex_);
        return doneCond_.wait_for(lock, timeout, [this] { return done.load(std::memory_order_acquire); });
    }
    // The values a finished recording leaves for the next Init (done is set apart,
    // after them: a recording is wholly over only once done is set).
    void Reset() {
        prepared = false;
        started = false;
        headerWritten = false;
        stopRequested = false;
    }

private:
    std::atomic<RecordingStatus> status_{RecordingStatus::None};
    mutable std::atomic<RecordingStatus> failure_{RecordingStatus::Complete};
    mutable std::atomic<int> sourcesLost_{0};  // sources gone and not back
    std::atomic<bool> recorded_{false};        // the first image started the recording
    std::mutex doneMutex_;
    std::condition_variable doneCond_;
};

}  // namespace sorvane
