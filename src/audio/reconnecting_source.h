#pragma once
// What both capture threads do about a source that goes away (a sound server that
// restarts, a device unplugged): silence stands in for it in real time, it is
// opened again about once a second, its return is reported, and at the end the
// track is carried to the recording's end and closed. Each thread's own loop reads,
// waits and reports the loss; this holds the state and the steps they share. One
// per capture thread, used only by it.
#include <cstdint>
#include <functional>

#include "sync/synced_writer.h"

struct SwrContext;

namespace sorvane {

class ReconnectingSource {
public:
    // How often a source that went away is opened again: a restarted sound service
    // takes about a second, and each attempt costs a connection to the server.
    static constexpr int64_t kReopenIntervalUs = 1000000;

    // now: the recording's clock in microseconds. backMessage is logged when the
    // source returns, stopMessage when the thread ends. retryIntervalUs: from one
    // attempt to open it again to the next.
    ReconnectingSource(SyncedWriter& writer, std::function<int64_t()> now, const char* backMessage,
                       const char* stopMessage, int64_t retryIntervalUs = kReopenIntervalUs)
        : writer_(writer),
          now_(std::move(now)),
          backMessage_(backMessage),
          stopMessage_(stopMessage),
          retryIntervalUs_(retryIntervalUs) {}

    bool Lost() const { return lost_; }
    // The source failed (the caller reported why): the first attempt to open it
    // again comes one interval from now.
    void Lose() {
        lost_ = true;
        retryUs_ = now_() + retryIntervalUs_;
    }
    // It failed as the recording ends: no attempt follows and nothing is reported.
    void LoseAtEnd() { lost_ = true; }
    // Nothing more can come from it (its converter failed): silence to the end.
    void LoseForGood() {
        lost_ = true;
        retryUs_ = INT64_MAX;
    }

    // Silence up to now, for the time the source is gone.
    void FillSilence() { writer_.FillSilenceUntil(now_()); }

    // Once an attempt is due: runs reopen() (true: the source is back) and sets the
    // next attempt one interval after it. False while none is due.
    template <class Reopen>
    bool TryReopen(Reopen reopen) {
        if (now_() < retryUs_) return false;
        const bool back = reopen();
        retryUs_ = now_() + retryIntervalUs_;
        return back;
    }

    // The source is back, converting through resampler: the sync resumes from real
    // time and the return is reported.
    void Back(SwrContext* resampler);

    // The thread's end: a recording that started has its track padded or cut to
    // endUs; one that did not gets an empty one. The queue is closed either way.
    void Finish(bool started, int64_t endUs);

private:
    SyncedWriter& writer_;
    const std::function<int64_t()> now_;
    const char* const backMessage_;
    const char* const stopMessage_;
    const int64_t retryIntervalUs_;
    bool lost_ = false;
    int64_t retryUs_ = 0;  // when the next attempt to open it again is due
};

}  // namespace sorvane
