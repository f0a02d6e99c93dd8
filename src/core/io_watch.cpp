/*
 * Turns an operation's start and bound into a deadline, pulls it in once Stop is seen, and latches
 * expiry until Clear.
 */
#include "core/io_watch.h"

#include <algorithm>

extern "C" {
#include <libavutil/time.h>
}

namespace sorvane {

void IoWatch::Begin(int64_t boundUs) {
    boundUs_ = boundUs;
    // At least 1, since Interrupt takes 0 as idle and would never end the wait.
    startUs_ = std::max<int64_t>(av_gettime_relative(), 1);
}

void IoWatch::Clear() {
    expired_ = false;
    stopSeenUs_ = 0;
}

int IoWatch::Interrupt(void* opaque) {
    IoWatch& w = *static_cast<IoWatch*>(opaque);
    if (w.expired_) return 1;
    const int64_t start = w.startUs_;
    if (start == 0) return 0;
    const int64_t now = av_gettime_relative();
    int64_t deadline = start + w.boundUs_;
    if (w.stopRequested_ && w.stopRequested_->load()) {
        int64_t seen = w.stopSeenUs_;
        if (seen == 0) {
            w.stopSeenUs_ = now;
            seen = now;
        }
        // Start 10 s, bound 30 s, Stop seen at 12 s, 5 s allowed: 17 s replaces 40 s.
        deadline = std::min(deadline, std::max(start, seen) + w.afterStopUs_);
    }
    if (now < deadline) return 0;
    w.expired_ = true;
    return 1;
}

}  // namespace sorvane
