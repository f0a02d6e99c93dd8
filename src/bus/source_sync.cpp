#include "bus/source_sync.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// The drift controller. The error is the source's position less real time, taken
// right after each delivery (so a source that delivers in bursts reads on time),
// less where it stood on average while it settled (its delivery latency: holding
// it there is right, and pulling it to zero would bend the pitch for seconds for
// no gain), smoothed over kSmoothingSeconds against the jitter of device periods
// and scheduling. The loop e'' + Kp e' + Ki e = 0 has natural frequency sqrt(Ki) =
// 0.3 rad/s and damping Kp / (2 sqrt(Ki)) = 1 (critical, no overshoot): a clock that
// is 1 % off peaks at 0.01 / (0.3 e) = 12 ms of error, inside one frame of picture,
// and is absorbed within about fifteen seconds.
constexpr double kProportionalPerSecond = 0.6;
constexpr double kIntegralPerSecond2 = 0.09;
constexpr double kSmoothingSeconds = 1.0;
// Servers deliver in patterns (PipeWire here: 50 ms every 43 ms with every seventh
// period left out) whose smoothed error still wanders by several milliseconds; at
// the gain above each millisecond is 0.06 % of pitch, and a few tenths of a percent
// already smear a held tone. Errors within this band are left alone (the integral
// keeps what it learnt of the clock), so a source that keeps time is never bent,
// and one that drifts is held within the band plus the loop's 12 ms.
constexpr double kDeadBandSeconds = 0.004;
// A settled source is left alone until its smoothed error leaves this wider band: a
// step of a few milliseconds in its delivery latency (a server that rearranges its
// timers as another stream starts to play) is no drift, and bending the pitch for it
// is heard. Once engaged, the loop holds the source within the dead band; it lets go
// when the source is back inside with no clock error learnt.
constexpr double kEngageSeconds = 0.008;
constexpr double kLearntClockError = 0.00001;
// A source that hands its sound over in groups (FFmpeg's pulse input: 30 ms, then 30
// and 40 ms at once) reads a sawtooth after each delivery, and its smoothed error
// moves by a good part of the tooth when the reads regroup (a loaded machine, another
// stream starting), with no drift at all. Both bands widen to this share of the
// spread its errors showed while it settled, up to kMostEngageSeconds, so that such a
// source's drift is still taken up: a clock 0.5 % off within a frame of picture at
// 30 fps, 1 % within 38 ms (a regular source: 25 ms).
constexpr double kSpreadShare = 0.5;
constexpr double kMostEngageSeconds = 0.020;
// Where a source stands is not drift: for its first second (after the start, or
// after it came back) a device still hands over what it buffered, and any offset
// beyond kSettleJumpUs is cut or filled at once instead of being smoothed. Wider
// than the delivery patterns above, which are no offset.
constexpr int64_t kSettleUs = 1000000;
// A source that keeps jumping while it settles (far off its rate) is controlled after
// this long all the same.
constexpr int64_t kMaxSettleUs = 3000000;
constexpr int64_t kSettleJumpUs = 50000;
constexpr double kMaxCorrection = 0.02;

}  // namespace

SourceSync::SourceSync(int rate) : rate_(rate) {}

SourceSync::Plan SourceSync::Deliver(int64_t n, int64_t nowUs) {
    Plan plan;
    if (n <= 0) return plan;
    if (endSamples_ >= 0) {
        // After the end was set, deliveries are sound captured before it that arrive
        // late: kept in order up to the end, the rest cut. What is missing is padded
        // at the end.
        plan.keep = std::clamp<int64_t>(n, 0, std::max<int64_t>(0, endSamples_ - written_));
        written_ += plan.keep;
        behindSinceUs_ = -1;
        return plan;
    }
    const double dt = lastUs_ < 0 ? 0.0 : std::max(0.0, (nowUs - lastUs_) / 1e6);
    // The first delivery (after the start, or after the source came back or was idle)
    // is placed where it arrives; a later one that falls behind may be only late.
    const bool first = lastUs_ < 0;
    if (first) {
        settleStartUs_ = nowUs;
        settleUntilUs_ = nowUs + kSettleUs;
        settled_ = false;
        settleErrorSum_ = 0;
        settleWeight_ = 0;
        baseline_ = 0;
        spreadLow_ = spreadHigh_ = 0;
        spreadSeen_ = false;
    }
    const bool settling = nowUs < settleUntilUs_;
    // Each interval counts at the error the delivery before it left, for as long
    // as it lasted: deliveries that come in pairs weigh as much as evenly spaced ones.
    if (settling && lastUs_ >= 0) {
        settleErrorSum_ += lastError_ * dt;
        settleWeight_ += dt;
    }
    if (!settling && !settled_) {
        settled_ = true;
        baseline_ = std::llround(settleWeight_ > 0 ? settleErrorSum_ / settleWeight_ : lastError_);
        smoothed_ = 0;
        const double spread = spreadSeen_ ? (spreadHigh_ - spreadLow_) / rate_ : 0.0;
        engageSeconds_ = std::clamp(kSpreadShare * spread, kEngageSeconds, kMostEngageSeconds);
        deadBandSeconds_ = std::max(kDeadBandSeconds, engageSeconds_ * (kDeadBandSeconds / kEngageSeconds));
    }
    const int64_t realNow = SamplesAt(nowUs);
    const int64_t target = realNow + baseline_;
    int64_t position = written_ + n;
    const int64_t jump = SamplesAt(settling ? kSettleJumpUs : kJumpUs);
    if (position < target - jump) {
        // A source that just started delivers unevenly (PulseAudio's monitors hand
        // over half their periods for a while, then the rest at once): while it
        // settles as well as after, a lag is confirmed before silence goes in, or the
        // burst that follows would be cut and the sound broken twice.
        if (!first && behindSinceUs_ < 0) behindSinceUs_ = nowUs;
        if (!first && nowUs - behindSinceUs_ < kGapConfirmUs) {
            // Perhaps only late: held back until the next deliveries tell.
            plan.hold = true;
        } else {
            plan.silence = target - position;
            position = target;
            smoothed_ = 0;
        }
    } else if (position > target + jump + (settling ? n : 0)) {
        // While it settles the source is judged by where it stood at its first delivery,
        // and that may have been the first piece of a group read at once (FFmpeg's pulse
        // input hands over 30 ms, then 30 ms and 40 ms together): a delivery may end its
        // own length further ahead before that is an excess.
        plan.skip = std::min(n, position - target);
        position -= plan.skip;
        smoothed_ = 0;
    } else if (!settling && lastUs_ >= 0) {
        Control((lastError_ - static_cast<double>(baseline_)) / rate_, dt);
    }
    if (!plan.hold) behindSinceUs_ = -1;
    if (settling && (plan.silence > 0 || plan.skip > 0)) {
        // Where the source stood before the jump says nothing of where it stands now:
        // its place is measured afresh, over a whole settling period after the jump.
        settleErrorSum_ = 0;
        settleWeight_ = 0;
        spreadSeen_ = false;
        settleUntilUs_ = std::min(nowUs + kSettleUs, settleStartUs_ + kMaxSettleUs);
    }
    lastUs_ = nowUs;
    // A delivery held back is not in place yet; the error stays the last one's.
    if (!plan.hold) {
        lastError_ = static_cast<double>(position - realNow);
        if (settling) {
            spreadLow_ = spreadSeen_ ? std::min(spreadLow_, lastError_) : lastError_;
            spreadHigh_ = spreadSeen_ ? std::max(spreadHigh_, lastError_) : lastError_;
            spreadSeen_ = true;
        }
    }
    plan.keep = n - plan.skip;
    written_ += plan.silence + plan.keep;
    return plan;
}

void SourceSync::Control(double errorSeconds, double dt) {
    const double alpha = dt / (kSmoothingSeconds + dt);
    smoothed_ += alpha * (errorSeconds - smoothed_);
    if (!engaged_ && std::fabs(smoothed_) > engageSeconds_) engaged_ = true;
    const double outside =
        engaged_ ? std::copysign(std::max(0.0, std::fabs(smoothed_) - deadBandSeconds_), smoothed_) : 0.0;
    integral_ += outside * dt;
    // The integral alone may hold no more than the limit: it must not wind up while
    // the proportional part is saturated.
    const double integralLimit = kMaxCorrection / kIntegralPerSecond2;
    integral_ = std::clamp(integral_, -integralLimit, integralLimit);
    correction_ = std::clamp(kProportionalPerSecond * outside + kIntegralPerSecond2 * integral_, -kMaxCorrection,
                             kMaxCorrection);
    if (engaged_ && outside == 0.0 && std::fabs(kIntegralPerSecond2 * integral_) < kLearntClockError) {
        engaged_ = false;
        integral_ = 0;
        correction_ = 0;
    }
    delta_ = static_cast<int>(std::lround(-correction_ * rate_));
}

int64_t SourceSync::SilenceUntil(int64_t nowUs) {
    behindSinceUs_ = -1;
    int64_t target = SamplesAt(nowUs);
    if (endSamples_ >= 0) target = std::min(target, endSamples_);
    const int64_t owed = std::max<int64_t>(0, target - written_);
    written_ += owed;
    return owed;
}

void SourceSync::EndAt(int64_t endUs) { endSamples_ = std::max<int64_t>(0, SamplesAt(endUs)); }

void SourceSync::Resume() {
    smoothed_ = 0;
    lastUs_ = -1;
    behindSinceUs_ = -1;
}

}  // namespace sorvane
