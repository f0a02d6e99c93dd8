#pragma once
// One sound source's position on the recording's clock, and the drift controller
// that keeps it there. The capture thread reports what the source delivered and
// when; SourceSync answers what to write: silence in front for a gap, a cut for an
// excess, and a small resampler correction (swr_set_compensation) for the slow
// drift of a device clock against the system's. Positions are samples at the
// output rate. Pure logic, driven by the caller's time: one per capture thread.
#include <algorithm>
#include <cstdint>

namespace sorvane {

class SourceSync {
public:
    // What to do with one delivery: `silence` samples first, then what is held
    // back, then the delivery with its first `skip` samples dropped and `keep`
    // samples written. `hold`: the kept samples are held back instead, until a
    // later plan says whether silence goes in front of them.
    struct Plan {
        int64_t silence = 0;
        int64_t skip = 0;
        int64_t keep = 0;
        bool hold = false;
    };

    explicit SourceSync(int rate);

    // n samples just came out of the resampler at nowUs on the recording's clock.
    Plan Deliver(int64_t n, int64_t nowUs);

    // The source is gone (or silent for a known reason): the silence that brings it
    // up to nowUs, counted as written. Zero when it is not behind.
    int64_t SilenceUntil(int64_t nowUs);

    // The recording ends at endUs: deliveries are cut there from now on; what is
    // still missing at the end is SilenceUntil(endUs).
    void EndAt(int64_t endUs);
    // Samples still missing before the end set by EndAt.
    int64_t MissingBeforeEnd() const { return endSamples_ < 0 ? 0 : std::max<int64_t>(0, endSamples_ - written_); }

    // The resampler correction that goes with the last delivery: add Delta() output
    // samples over the next CompensationDistance() (negative: fewer).
    int Delta() const { return delta_; }
    int CompensationDistance() const { return rate_; }

    // A source that came back starts from where real time is; what the controller
    // learnt of its clock is kept.
    void Resume();

    int64_t Written() const { return written_; }
    // The correction in force, as a fraction of the rate (0.01: one percent fewer).
    double Correction() const { return correction_; }

    // A gap or an excess longer than this is not corrected smoothly but filled with
    // silence or dropped: 100 ms are three frames of picture, and smoothing them at
    // the correction limit would take five seconds.
    static constexpr int64_t kJumpUs = 100000;
    // A source that falls that far behind is not taken to have a gap at once: a
    // capture thread the machine held up reads what the device kept meanwhile in a
    // rush. Its deliveries are held back for this long; caught up, they are written
    // as they are, still behind, silence goes in front of them.
    static constexpr int64_t kGapConfirmUs = 150000;

private:
    int64_t SamplesAt(int64_t us) const { return us * rate_ / 1000000; }
    // errorSeconds held over the last dt seconds.
    void Control(double errorSeconds, double dt);

    int rate_;
    int64_t written_ = 0;
    int64_t endSamples_ = -1;    // set by EndAt
    int64_t lastUs_ = -1;        // time of the last delivery, -1 before the first
    int64_t settleStartUs_ = 0;
    int64_t settleUntilUs_ = 0;  // until then offsets are cut or filled, not controlled
    // Where the source stood against real time while it settled, in samples: the
    // latency of its deliveries, which is not drift and is kept, not corrected.
    int64_t baseline_ = 0;
    double settleErrorSum_ = 0;  // sample-seconds, over the settling intervals
    double settleWeight_ = 0;    // seconds
    double lastError_ = 0;       // position less real time after the last delivery, samples
    // The lowest and highest of those errors while it settled (since its last jump there),
    // and the bands they set for the loop (source_sync.cpp).
    double spreadLow_ = 0, spreadHigh_ = 0;
    bool spreadSeen_ = false;
    double engageSeconds_ = 0.008;
    double deadBandSeconds_ = 0.004;
    bool settled_ = false;
    int64_t behindSinceUs_ = -1;  // deliveries held back since then, -1: none
    double smoothed_ = 0;        // low-passed position error, seconds
    double integral_ = 0;        // its integral, second-seconds
    bool engaged_ = false;       // the error left the engage band; the loop corrects
    double correction_ = 0;      // fraction of the rate taken off the source
    int delta_ = 0;
};

}  // namespace sorvane
