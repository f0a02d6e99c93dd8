#pragma once
// The life of one recording: what every thread may ask of it (started, stopping,
// done) and the mode Init chose. Written by the exports and the mux thread; read by
// every worker. The flags are atomic; `mutex` orders Init, the first image and Stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sorvane {

// Where the sound comes from, chosen by Init from the microphone name and the
// speaker flag. None until a successful Init, and again after the recording.
enum class RecordMode : uint8_t { None, MicAndSpeaker, MicOnly, SpeakerOnly, NoAudio };

struct Lifecycle {
    std::atomic<RecordMode> mode{RecordMode::None};
    std::atomic<bool> prepared{false};       // Init succeeded and the recording has not ended
    std::atomic<bool> started{false};        // the first image started the threads
    std::atomic<bool> headerWritten{false};  // the first image wrote the output's header
    std::atomic<bool> stopRequested{false};
    // NowUs() at Stop, stored before stopRequested; 0 until then.
    std::atomic<int64_t> stopRequestedAt{0};
    // Last write of a recording: stored release, loaded acquire.
    std::atomic<bool> done{false};
    // Serialises Init, the start of a recording (first image) and Stop, which may come
    // from another host thread.
    std::mutex mutex;
    // Guarded by mutex: an Init is under way, and a Stop came meanwhile. Stop does not
    // wait for Init (it returns at once); Init ends what it prepared when it is done.
    bool initializing = false;
    bool stopDuringInit = false;

    bool Stopping() const { return stopRequested.load(); }
    // Sets done and wakes WaitDone; the last write of a recording. The wake-up is
    // under the lock, so that once WaitDone has seen done this call has ended and the
    // record may be freed.
    void MarkDone() {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done.store(true, std::memory_order_release);
        doneCond_.notify_all();
    }
    // True once done is set, false when the timeout passed first.
    bool WaitDone(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(doneMutex_);
        return doneCond_.wait_for(lock, timeout, [this] { return done.load(std::memory_order_acquire); });
    }
    // The values a finished recording leaves for the next Init (done is set apart).
    void Reset() {
        mode = RecordMode::None;
        prepared = false;
        started = false;
        headerWritten = false;
        stopRequested = false;
    }

private:
    std::mutex doneMutex_;
    std::condition_variable doneCond_;
};

// NowUs() at the first image: the origin of the recording's timeline. Process-wide.
extern std::atomic<int64_t> recordingStartTime;

}  // namespace sorvane
