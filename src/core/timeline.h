#pragma once
// The recording's one timeline: its origin (the first image), its pauses and Stop's
// moment, on the monotonic clock (NowUs). The recording's time is the monotonic time
// since the origin less the time spent paused: it stands still while the recording
// is paused, so that what follows a pause continues the file without a gap. Every
// worker that places picture or sound reads it here. Begun by the first image,
// paused and resumed by the host, stopped by Stop, cleared by Init; any thread.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

namespace sorvane {

class Timeline {
public:
    // The first image: the recording's time 0 is now.
    void Begin(int64_t nowUs = NowUs()) {
        std::lock_guard<std::mutex> lock(mutex_);
        originUs_ = nowUs;
        pausedUs_ = 0;
        pausedAtUs_ = 0;
    }
    // The recording's time stands still from now on; false when it already does.
    bool Pause(int64_t nowUs = NowUs()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pausedAtUs_ != 0) return false;
        pausedAtUs_ = nowUs;
        return true;
    }
    // It runs again from where it stood; false when it was not paused.
    bool Resume(int64_t nowUs = NowUs()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pausedAtUs_ == 0) return false;
        pausedUs_ += std::max<int64_t>(0, nowUs - pausedAtUs_);
        pausedAtUs_ = 0;
        return true;
    }
    // Stop: stored before stopRequested is set.
    void MarkStop(int64_t nowUs = NowUs()) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopUs_ = RecordingTimeAt(nowUs);
        stopped_ = true;
    }
    // Init: a new recording, neither begun nor stopped.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        originUs_ = pausedUs_ = pausedAtUs_ = stopUs_ = 0;
        stopped_ = false;
    }

    bool Begun() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return originUs_ != 0;
    }
    bool Paused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pausedAtUs_ != 0;
    }
    // NowUs() at the origin; 0 before the first image.
    int64_t OriginUs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return originUs_;
    }

    // Now on the recording's time, microseconds since the origin less the pauses.
    int64_t ElapsedUs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return RecordingTimeAt(NowUs());
    }
    // Stop's moment on the recording's time; only meaningful once Stop came.
    int64_t StopUs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopUs_;
    }
    // Where the recording ends, on a clock of the caller's that reads nowUs (the
    // recording's time as the caller counts it) at this moment: Stop's moment, or
    // nowUs while Stop has not come yet.
    int64_t EndUs(int64_t nowUs) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) return nowUs;
        const int64_t sinceStop = std::max<int64_t>(0, RecordingTimeAt(NowUs()) - stopUs_);
        return std::max<int64_t>(0, nowUs - sinceStop);
    }
    // The origin on the wall clock as it reads now (nowWallUs, read together with
    // nowMonotonicUs): what devices that stamp packets with the wall clock are
    // compared with. A step of the wall clock since the origin does not move it
    // relative to the stamps the wall clock gives now.
    int64_t OriginOnWallClockUs(int64_t nowWallUs, int64_t nowMonotonicUs = NowUs()) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return nowWallUs - (nowMonotonicUs - originUs_);
    }

private:
    // Under mutex_.
    int64_t RecordingTimeAt(int64_t nowUs) const {
        const int64_t until = pausedAtUs_ != 0 ? std::min(nowUs, pausedAtUs_) : nowUs;
        return until - originUs_ - pausedUs_;
    }

    mutable std::mutex mutex_;
    int64_t originUs_ = 0;    // NowUs() at the first image; 0 before it
    int64_t pausedUs_ = 0;    // time spent paused and resumed since the origin
    int64_t pausedAtUs_ = 0;  // NowUs() at the pause under way; 0 while running
    int64_t stopUs_ = 0;      // Stop's moment on the recording's time
    bool stopped_ = false;
};

}  // namespace sorvane
