// The drift controller against made-up sources on a simulated clock: a device clock
// that runs fast or slow, one that delivers in bursts, one that stalls, one with
// jittery deliveries. The resampler's part is played by applying the correction to
// the samples each delivery yields, as swr_set_compensation does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>

#include "bus/source_sync.h"

using sorvane::SourceSync;

namespace {

constexpr int kRate = 44100;
// One frame of picture at 30 fps: what sound and picture may differ by at most.
constexpr double kFrameSeconds = 1.0 / 30;
// The controller leaves a source's first second to cuts and fills.
constexpr int64_t kSettleSeconds = 1;

struct SourceCase {
    const char* label;
    double clock;          // the device's samples per real sample: 1.01 runs 1 % fast
    int64_t periodUs;      // how often it delivers
    int64_t jitterUs;      // deliveries late by up to this much
    int64_t stallFromUs;   // stops delivering here (0: never) ...
    int64_t stallForUs;    // ... for this long
    double minutes;
    int64_t alternateLateUs = 0;  // every other delivery late by this much
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.label; }

struct RunResult {
    double worstAfterSettling = 0;  // |position - real time| after each delivery, seconds
    double worstEver = 0;
    int64_t silence = 0, skipped = 0;
    int64_t silenceAfterSettling = 0, skippedAfterSettling = 0;
    double finalCorrection = 0;
    double maxCorrectionStep = 0;   // the largest change of correction between deliveries
    double meanErrorAtEnd = 0;      // position - real time over the last tenth, seconds
    double maxCorrection = 0;       // the largest correction in force after settling
    int held = 0;                   // deliveries held back while a gap was in doubt
};

// Runs a source against SourceSync for the case's length of simulated time.
RunResult Simulate(const SourceCase& c, uint32_t seed = 7) {
    SourceSync sync(kRate);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(c.jitterUs, 0));
    RunResult out;
    double owed = 0;          // device samples not yet delivered, fractional
    double pendingIn = 0;     // resampler output not yet whole
    double lastCorrection = 0;
    const int64_t endUs = static_cast<int64_t>(c.minutes * 60e6);
    constexpr int64_t kSettleUs = 20000000;  // the controller's own start-up
    int64_t lastDue = 0;
    double errorSum = 0;
    int64_t errorCount = 0;
    for (int64_t due = c.periodUs; due <= endUs; due += c.periodUs) {
        // The device produces at its own clock; what it holds goes out at delivery.
        owed += c.clock * kRate * (due - lastDue) / 1e6;
        lastDue = due;
        if (c.stallForUs > 0 && due >= c.stallFromUs && due < c.stallFromUs + c.stallForUs) {
            owed = 0;  // a stalled device loses what it would have captured
            continue;
        }
        const int64_t deviceSamples = static_cast<int64_t>(owed);
        owed -= deviceSamples;
        // The resampler stretches by the correction in force.
        pendingIn += deviceSamples * (1.0 + sync.Delta() / static_cast<double>(sync.CompensationDistance()));
        const int64_t n = static_cast<int64_t>(pendingIn);
        pendingIn -= n;
        const bool alternate = (due / c.periodUs) % 2 == 1;
        const int64_t nowUs = due + jitter(random) + (alternate ? c.alternateLateUs : 0);
        const SourceSync::Plan plan = sync.Deliver(n, nowUs);
        EXPECT_EQ(plan.skip + plan.keep, n);
        if (plan.hold) {
            // Not in place yet: where it goes is decided by a later delivery.
            ++out.held;
            continue;
        }
        // The first second sets where the source stands: offsets there are cut or
        // filled on purpose, and only by a little.
        if (due > kSettleSeconds * 1000000) {
            out.silence += plan.silence;
            out.skipped += plan.skip;
        } else {
            EXPECT_LE(plan.silence + plan.skip, kRate * (c.periodUs + c.jitterUs) / 1000000 + kRate / 50);
        }
        const double error = static_cast<double>(sync.Written()) / kRate - nowUs / 1e6;
        out.worstEver = std::max(out.worstEver, std::fabs(error));
        if (due > kSettleUs) {
            out.worstAfterSettling = std::max(out.worstAfterSettling, std::fabs(error));
            out.silenceAfterSettling += plan.silence;
            out.skippedAfterSettling += plan.skip;
            out.maxCorrectionStep = std::max(out.maxCorrectionStep, std::fabs(sync.Correction() - lastCorrection));
        }
        if (due > kSettleSeconds * 1000000)
            out.maxCorrection = std::max(out.maxCorrection, std::fabs(sync.Correction()));
        lastCorrection = sync.Correction();
        if (due > endUs - endUs / 10) {
            errorSum += error + (nowUs - due) / 1e6;  // against when it was due: jitter is not drift
            ++errorCount;
        }
    }
    out.meanErrorAtEnd = errorCount ? errorSum / errorCount : 0;
    out.finalCorrection = sync.Correction();
    return out;
}

class DriftingSource : public ::testing::TestWithParam<SourceCase> {};

// Clocks off by up to 1 %, over an hour: sound stays within a frame of real time at
// every delivery, corrected smoothly (no silence inserted, nothing dropped), and
// the correction settles on the clock's error.
TEST_P(DriftingSource, StaysWithinAFrameOfRealTimeBySmoothCorrectionAlone) {
    const SourceCase& c = GetParam();
    const RunResult r = Simulate(c);
    EXPECT_LT(r.worstEver, kFrameSeconds);
    EXPECT_EQ(r.silence, 0);
    EXPECT_EQ(r.skipped, 0);
    // 1 - 1/clock: the share of the device's samples to take off.
    EXPECT_NEAR(r.finalCorrection, 1.0 - 1.0 / c.clock, 0.0005);
    // The integral part takes out the offset a proportional one would keep (10 ms
    // for a 1 % clock); the source is held where it stood on average while it
    // settled, which is half a second's drift from where it started.
    EXPECT_LT(std::fabs(r.meanErrorAtEnd), 0.002 + c.jitterUs / 2e6 + std::fabs(c.clock - 1) * kSettleSeconds / 2)
        << r.meanErrorAtEnd;
    // Smooth: no step in the correction between deliveries above 0.1 % (under two
    // cents of pitch, well below what an ear tells apart).
    EXPECT_LT(r.maxCorrectionStep, 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DriftingSource,
    ::testing::Values(SourceCase{"OnePercentFast", 1.01, 10000, 0, 0, 0, 60},
                      SourceCase{"OnePercentSlow", 0.99, 10000, 0, 0, 0, 60},
                      SourceCase{"TypicalDeviceFast", 1.0005, 20000, 0, 0, 0, 60},
                      SourceCase{"JitteryAndFast", 1.01, 10000, 15000, 0, 0, 60},
                      SourceCase{"LongPeriodsAndSlow", 0.99, 85000, 5000, 0, 0, 60},
                      SourceCase{"OnTime", 1.0, 10000, 2000, 0, 0, 10}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.label; });

// A source that delivers two seconds at a time (read right after each burst) is on
// time after every delivery: nothing inserted or dropped, no correction.
TEST(BurstySource, IsNeitherPaddedNorCut) {
    const RunResult r = Simulate({"Bursty", 1.0, 2000000, 0, 0, 0, 10});
    EXPECT_EQ(r.silence, 0);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_LT(r.worstEver, 0.001);
    EXPECT_NEAR(r.finalCorrection, 0.0, 0.0001);
}

// A source that stalls for three seconds: the gap becomes silence, in front of the
// sound that came after it, once the deliveries that follow show it is real; the
// clock's correction it had learnt is kept.
TEST(StallingSource, GapIsFilledWithSilenceAndTheCorrectionKept) {
    const RunResult r = Simulate({"Stalling", 1.01, 10000, 0, 120000000, 3000000, 4});
    EXPECT_NEAR(static_cast<double>(r.silenceAfterSettling) / kRate, 3.0, 0.05);
    EXPECT_NEAR(r.held, SourceSync::kGapConfirmUs / 10000, 1);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_LT(r.worstAfterSettling, kFrameSeconds);
    EXPECT_NEAR(r.finalCorrection, 1.0 - 1.0 / 1.01, 0.0005);
}

// A clock far beyond what smoothing corrects (5 % fast): the excess is cut each
// time it passes 100 ms, so the sound never runs further ahead than that.
TEST(FarTooFastSource, ExcessBeyondTheBoundIsDropped) {
    const RunResult r = Simulate({"FivePercentFast", 1.05, 10000, 0, 0, 0, 2});
    EXPECT_GT(r.skipped, 0);
    EXPECT_EQ(r.silence, 0);
    // Beyond where it stood after settling, which is within 20 ms of real time.
    EXPECT_LE(r.worstEver, SourceSync::kJumpUs / 1e6 + 0.02 + 0.011);
    EXPECT_NEAR(r.finalCorrection, 0.02, 1e-9);  // the limit, never beyond
}

// Deliveries that come late every other time (a device period the server splits,
// a busy machine): the source stands where it settled, so its pitch is left alone.
// Pulled towards zero, this latency bent the pitch by over a percent for seconds.
TEST(SteadyLatency, IsKeptNotCorrected) {
    SourceCase c{"LateEveryOther", 1.0, 20000, 0, 0, 0, 2};
    c.alternateLateUs = 20000;
    const RunResult r = Simulate(c);
    EXPECT_EQ(r.silence, 0);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_LT(r.maxCorrection, 0.0005);
    EXPECT_LT(r.worstEver, kFrameSeconds);
}

// PipeWire's Pulse server, as measured here: 50 ms of sound every 43 ms with every
// seventh period left out, so the error after each delivery saws between -20 and
// +20 ms. That is no offset to cut or fill, and no drift: the pitch is left alone.
TEST(PatternedDeliveries, AreNeitherCutNorFilledNorCorrected) {
    SourceSync sync(kRate);
    int64_t silence = 0, skipped = 0;
    double maxCorrection = 0, worst = 0;
    for (int64_t cycle = 0; cycle < 400; ++cycle) {  // two minutes
        for (int64_t k = 0; k < 6; ++k) {
            const int64_t nowUs = cycle * 300000 + k * 43000 + 67000;
            const SourceSync::Plan plan = sync.Deliver(2205, nowUs);
            silence += plan.silence;
            skipped += plan.skip;
            if (nowUs > 1000000) maxCorrection = std::max(maxCorrection, std::fabs(sync.Correction()));
            worst = std::max(worst, std::fabs(static_cast<double>(sync.Written()) / kRate - nowUs / 1e6));
        }
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_LT(maxCorrection, 0.0005);
    EXPECT_LT(worst, kFrameSeconds);
}

// A start seen on a loaded machine: the first deliveries come ever later until the
// lag passes the settling cut and, confirmed for the gap-confirm time, is filled; from
// then on the source keeps time. Its place is measured after the fill, not averaged
// with the lag before it, which had bent the pitch by over a percent for seconds.
TEST(LateStart, ThePlaceIsMeasuredAfterTheLastSettlingFill) {
    SourceSync sync(kRate);
    int64_t silence = 0, skipped = 0;
    double maxCorrection = 0;
    for (int64_t k = 0; k < 1200; ++k) {  // a minute of 50 ms deliveries
        const int64_t lateUs = 46000 + std::min<int64_t>(k, 5) * 1000;
        const int64_t nowUs = (k + 1) * 50000 + lateUs;
        const SourceSync::Plan plan = sync.Deliver(2205, nowUs);
        // The lag passes the cut at the sixth delivery and is confirmed 150 ms on.
        if (k > 5 + SourceSync::kGapConfirmUs / 50000 + 1) {
            silence += plan.silence;
            skipped += plan.skip;
        }
        maxCorrection = std::max(maxCorrection, std::fabs(sync.Correction()));
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_LT(maxCorrection, 0.0005);
}

// A capture thread the machine held up for 300 ms then reads what the device kept,
// all at once: that is neither a gap (no silence) nor an excess (nothing cut), and
// the held-back sound reaches the queue in order.
TEST(HeldUpReader, ReadsTheBacklogWithoutSilenceOrCuts) {
    SourceSync sync(kRate);
    int64_t delivered = 0, silence = 0, skipped = 0, holding = 0;
    bool lastHeld = false;
    auto deliver = [&](int64_t n, int64_t nowUs) {
        const SourceSync::Plan plan = sync.Deliver(n, nowUs);
        delivered += n;
        silence += plan.silence;
        skipped += plan.skip;
        holding = plan.hold ? holding + 1 : 0;
        lastHeld = plan.hold;
    };
    for (int64_t due = 10000; due <= 5000000; due += 10000) deliver(441, due);
    // Held up from 5.0 s to 5.3 s: thirty periods come at once, a few µs apart.
    for (int i = 0; i < 30; ++i) deliver(441, 5300000 + i * 5);
    for (int64_t due = 5310000; due <= 6000000; due += 10000) deliver(441, due);
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_FALSE(lastHeld);
    EXPECT_EQ(sync.Written(), delivered);
    EXPECT_LT(std::fabs(static_cast<double>(sync.Written()) / kRate - 6.0), kFrameSeconds);
}

// What a capture thread does around an outage and at the end.
TEST(SourceSyncSteps, SilenceWhileGoneAndTheEndCutsAndPads) {
    SourceSync sync(kRate);
    EXPECT_EQ(sync.Deliver(441, 10000).keep, 441);
    // Gone from 10 ms to 1.01 s: silence brings it to real time, once.
    EXPECT_EQ(sync.SilenceUntil(1010000), 44100);
    EXPECT_EQ(sync.SilenceUntil(1010000), 0);
    sync.Resume();
    EXPECT_EQ(sync.Deliver(441, 1020000).keep, 441);
    // The end at 1.03 s: a delivery reaching past it is cut there ...
    sync.EndAt(1030000);
    const SourceSync::Plan plan = sync.Deliver(4410, 1120000);
    EXPECT_EQ(plan.silence, 0);
    EXPECT_EQ(plan.keep, 441);
    EXPECT_EQ(sync.MissingBeforeEnd(), 0);
    EXPECT_EQ(sync.Deliver(441, 1130000).keep, 0);
    // ... and one that ends short of it is padded up to it, never beyond.
    SourceSync early(kRate);
    early.Deliver(441, 10000);
    early.EndAt(50000);
    EXPECT_EQ(early.MissingBeforeEnd(), 2205 - 441);
    EXPECT_EQ(early.SilenceUntil(900000), 2205 - 441);
    EXPECT_EQ(early.Written(), 2205);
}

// A step in a settled source's delivery latency, as when the server rearranges its
// timers because another stream starts to play: a few milliseconds are no drift and
// leave the pitch alone; a step far beyond them is taken up by the loop and the
// source comes back close to where it stood.
TEST(LatencyStep, AFewMillisecondsLeaveThePitchAloneAndALargeStepIsTakenUp) {
    struct Case {
        const char* name;
        int64_t stepUs;
        bool corrected;
    } const cases[] = {{"6 ms later", 6000, false}, {"6 ms earlier", -6000, false}, {"30 ms later", 30000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceSync sync(kRate);
        double maxCorrection = 0;
        double lastError = 0;
        for (int64_t k = 0; k < 4000; ++k) {  // 40 s of 10 ms deliveries
            const int64_t dueUs = (k + 1) * 10000;
            const int64_t latencyUs = 20000 + (k >= 1000 ? c.stepUs : 0);  // the step at 10 s
            const SourceSync::Plan plan = sync.Deliver(kRate / 100, dueUs + latencyUs);
            ASSERT_FALSE(plan.hold);
            if (k >= 1000) maxCorrection = std::max(maxCorrection, std::fabs(sync.Correction()));
            lastError = static_cast<double>(sync.Written()) / kRate - dueUs / 1e6;
        }
        if (c.corrected) {
            EXPECT_GT(maxCorrection, 0.001);
            EXPECT_LT(std::fabs(lastError), 0.012) << "taken up to within the engage band";
        } else {
            EXPECT_LT(maxCorrection, 1e-6) << "a step within the engage band bent the pitch";
        }
    }
}

// A source that just started (a monitor stream, or a system sound after an idle
// stretch) hands over half of each period for a while and then the rest at once: the
// lag is only lateness, and neither silence nor a cut may break the sound.
TEST(UnevenStart, HalfPeriodsThenABurstAreNeitherFilledNorCut) {
    SourceSync sync(kRate);
    int64_t silence = 0, skipped = 0, nowUs = 0;
    for (int k = 0; k < 8; ++k) {  // 10 ms of sound every 20 ms: 80 ms behind at the end
        nowUs += 20000;
        const SourceSync::Plan plan = sync.Deliver(441, nowUs);
        if (k > 0) silence += plan.silence, skipped += plan.skip;
    }
    nowUs += 5000;
    const SourceSync::Plan burst = sync.Deliver(441 * 8, nowUs);  // the rest, at once
    silence += burst.silence;
    skipped += burst.skip;
    for (int k = 0; k < 100; ++k) {  // then on time
        nowUs += 10000;
        const SourceSync::Plan plan = sync.Deliver(441, nowUs);
        silence += plan.silence;
        skipped += plan.skip;
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
}

// A microphone read through FFmpeg's pulse input, as traced here: 100 ms of sound every
// 100 ms in three reads, the last two at once (30 ms, then 30 ms and 40 ms together), now
// and then 10 ms more in a group and 10 ms less in the next. After each read the error
// saws between +8 and +48 ms of where the first read put the source, +58 with the
// larger group: that is how it hands its sound over, no excess, and cutting a group
// loses 50 ms of the microphone in its first second with a click.
TEST(GroupedDeliveries, AreNotCutWhileTheSourceSettles) {
    SourceSync sync(kRate);
    int64_t silence = 0, skipped = 0;
    double maxCorrection = 0;
    const auto deliver = [&](int64_t n, int64_t nowUs) {
        const SourceSync::Plan plan = sync.Deliver(n, nowUs);
        silence += plan.silence;
        skipped += plan.skip;
        maxCorrection = std::max(maxCorrection, std::fabs(sync.Correction()));
    };
    deliver(1318, 22000);
    deliver(1753, 22100);
    deliver(2205, 71900);
    for (int64_t cycle = 0; cycle < 100; ++cycle) {  // ten seconds
        const int64_t at = 121900 + cycle * 100000;
        const int64_t extra = cycle % 4 == 3 ? 452 : cycle % 4 == 0 && cycle > 0 ? -452 : 0;
        deliver(1328 - (extra < 0 ? 452 : 0), at);
        deliver(1332, at + 50000);
        deliver(1750 + (extra > 0 ? 452 : 0), at + 50100);
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_LT(maxCorrection, 0.0005);
}

// The same source once settled: its groups come apart for a while (the pair read
// 25 ms apart instead of at once), as a loaded machine or another stream starting
// shifts the reads. The sound itself keeps time; what the error reads after each
// delivery moves by some 10 ms, which is the pattern's, not drift, so the pitch is
// left alone.
TEST(GroupedDeliveries, ThatComeApartLeaveThePitchAlone) {
    SourceSync sync(kRate);
    double maxCorrection = 0;
    int64_t silence = 0, skipped = 0;
    const auto deliver = [&](int64_t n, int64_t nowUs) {
        const SourceSync::Plan plan = sync.Deliver(n, nowUs);
        silence += plan.silence;
        skipped += plan.skip;
        if (nowUs > 1000000) maxCorrection = std::max(maxCorrection, std::fabs(sync.Correction()));
    };
    deliver(1318, 22000);
    deliver(1753, 22100);
    deliver(2205, 71900);
    for (int64_t cycle = 0; cycle < 300; ++cycle) {  // thirty seconds
        const int64_t at = 121900 + cycle * 100000;
        const bool apart = cycle >= 50 && cycle < 100;  // from 5 s to 10 s
        deliver(1328, at);
        deliver(1332, at + 50000);
        deliver(1750, at + (apart ? 75000 : 50100));
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_LT(maxCorrection, 0.0005) << "the pitch bent for a change of grouping";
}

// The wider bands such a source gets still hold a clock 0.5 % fast (five times what
// devices are off by) within a frame of real time, corrected smoothly to the clock's
// error. (At 1 % it reaches 38 ms before the loop turns it, where a regular source
// peaks at 25 ms.)
TEST(GroupedDeliveries, FromAClockHalfAPercentFastStayWithinAFrame) {
    SourceSync sync(kRate);
    double pending = 0, worst = 0;
    int64_t silence = 0, skipped = 0, sent = 0;
    const auto deliver = [&](int64_t n, int64_t nowUs) {
        // The device's samples, stretched by the resampler's correction in force.
        pending += n * 1.005 * (1.0 + sync.Delta() / static_cast<double>(sync.CompensationDistance()));
        const int64_t out = static_cast<int64_t>(pending);
        pending -= out;
        const SourceSync::Plan plan = sync.Deliver(out, nowUs);
        silence += plan.silence;
        skipped += plan.skip;
        sent += n;
        // Against where the reads put it when the clock was right: the tooth is not drift.
        const double error = static_cast<double>(sync.Written() - sent) / kRate;
        if (nowUs > 1000000) worst = std::max(worst, std::fabs(error));
    };
    deliver(1318, 22000);
    deliver(1753, 22100);
    deliver(2205, 71900);
    for (int64_t cycle = 0; cycle < 1200; ++cycle) {  // two minutes
        const int64_t at = 121900 + cycle * 100000;
        deliver(1328, at);
        deliver(1332, at + 50000);
        deliver(1750, at + 50100);
    }
    EXPECT_EQ(silence, 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_LT(worst, kFrameSeconds);
    EXPECT_NEAR(sync.Correction(), 1.0 - 1.0 / 1.005, 0.0005);
}

}  // namespace
