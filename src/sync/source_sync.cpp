#include "sync/source_sync.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

// The drift controller. The error is the source's position less real time, taken
// right after each delivery (so a source that delivers in bursts reads on time),
// smoothed over kSmoothingSeconds against the jitter of device periods and
// scheduling. The loop e'' + Kp e' + Ki e = 0 has natural frequency sqrt(Ki) =
// 0.5 rad/s and damping Kp / (2 sqrt(Ki)) = 1 (critical, no overshoot): a clock that
// is 1 % off peaks at 0.01 / (0.5 e) = 7.4 ms of error and is absorbed within about
// ten seconds, far inside one frame of picture.
constexpr double kProportionalPerSecond = 1.0;
constexpr double kIntegralPerSecond2 = 0.25;
constexpr double kSmoothingSeconds = 0.5;
// 2 %: twice the worst clock we meet (1 %), and still a pitch change (a third of a
// semitone) nobody notices while it lasts; beyond it the error grows to kJumpUs and
// is cut or filled.
constexpr double kMaxCorrection = 0.02;

}  // namespace

SourceSync::SourceSync(int rate) : rate_(rate) {}

SourceSync::Plan SourceSync::Deliver(int64_t n, int64_t nowUs) {
    Plan plan;
    if (n <= 0) return plan;
    if (endSamples_ >= 0) nowUs = std::min(nowUs, endSamples_ * 1000000 / rate_);
    const int64_t target = SamplesAt(nowUs);
    int64_t position = written_ + n;
    const int64_t jump = SamplesAt(kJumpUs);
    if (lastUs_ < 0 && position < target) {
        // The first delivery (of the recording, or after the source came back) sets
        // where the source stands: what it has not covered yet is silence, not drift.
        plan.silence = target - position;
        position = target;
    } else if (position < target - jump) {
        plan.silence = target - position;
        position = target;
        smoothed_ = 0;
    } else if (position > target + jump) {
        plan.skip = std::min(n, position - target);
        position -= plan.skip;
        smoothed_ = 0;
    } else {
        Control(static_cast<double>(position - target) / rate_, nowUs);
    }
    lastUs_ = nowUs;
    plan.keep = n - plan.skip;
    if (endSamples_ >= 0) {
        // Nothing beyond the end, silence included.
        plan.silence = std::clamp<int64_t>(plan.silence, 0, std::max<int64_t>(0, endSamples_ - written_));
        plan.keep = std::clamp<int64_t>(plan.keep, 0, std::max<int64_t>(0, endSamples_ - written_ - plan.silence));
    }
    written_ += plan.silence + plan.keep;
    return plan;
}

void SourceSync::Control(double errorSeconds, int64_t nowUs) {
    const double dt = lastUs_ < 0 ? 0.0 : std::max(0.0, (nowUs - lastUs_) / 1e6);
    const double alpha = dt / (kSmoothingSeconds + dt);
    smoothed_ += alpha * (errorSeconds - smoothed_);
    integral_ += smoothed_ * dt;
    // The integral alone may hold no more than the limit: it must not wind up while
    // the proportional part is saturated.
    const double integralLimit = kMaxCorrection / kIntegralPerSecond2;
    integral_ = std::clamp(integral_, -integralLimit, integralLimit);
    correction_ = std::clamp(kProportionalPerSecond * smoothed_ + kIntegralPerSecond2 * integral_, -kMaxCorrection,
                             kMaxCorrection);
    delta_ = static_cast<int>(std::lround(-correction_ * rate_));
}

int64_t SourceSync::SilenceUntil(int64_t nowUs) {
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
}

}  // namespace sorvane
