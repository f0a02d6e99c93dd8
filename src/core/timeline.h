#pragma once
// The recording's one timeline: its origin (the first image) and Stop's moment, on
// the monotonic clock (NowUs). Every worker that places picture or sound reads the
// recording's time here. Begun by the first image, stopped by Stop, cleared by Init;
// read by any thread.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace sorvane {

class Timeline {
public:
    // The first image: the recording's time 0 is now.
    void Begin(int64_t nowUs = NowUs()) { originUs_.store(nowUs); }
    // Stop: stored before stopRequested is set.
    void MarkStop(int64_t nowUs = NowUs()) { stopUs_.store(nowUs); }
    // Init: a new recording, neither begun nor stopped.
    void Clear() {
        originUs_.store(0);
        stopUs_.store(0);
    }

    bool Begun() const { return originUs_.load() != 0; }
    // NowUs() at the origin; 0 before the first image.
    int64_t OriginUs() const { return originUs_.load(); }
    // NowUs() at Stop; 0 before Stop.
    int64_t StopMomentUs() const { return stopUs_.load(); }

    // Now on the recording's time, microseconds since the origin.
    int64_t ElapsedUs() const { return NowUs() - originUs_.load(); }
    // Stop's moment on the recording's time; only meaningful once Stop came.
    int64_t StopUs() const { return stopUs_.load() - originUs_.load(); }
    // Where the recording ends, on a clock of the caller's that reads nowUs at this
    // moment: Stop's moment, or nowUs while Stop has not come yet.
    int64_t EndUs(int64_t nowUs) const {
        const int64_t stoppedAt = stopUs_.load();
        if (stoppedAt == 0) return nowUs;
        return std::max<int64_t>(0, nowUs - std::max<int64_t>(0, NowUs() - stoppedAt));
    }
    // The origin on the wall clock as it reads now (nowWallUs, read together with
    // nowMonotonicUs): what devices that stamp packets with the wall clock are
    // compared with. A step of the wall clock since the origin does not move it
    // relative to the stamps the wall clock gives now.
    int64_t OriginOnWallClockUs(int64_t nowWallUs, int64_t nowMonotonicUs = NowUs()) const {
        return nowWallUs - (nowMonotonicUs - originUs_.load());
    }

private:
    std::atomic<int64_t> originUs_{0};
    std::atomic<int64_t> stopUs_{0};
};

}  // namespace sorvane
