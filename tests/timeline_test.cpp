// The recording's timeline against a wall clock that steps: the one conversion of
// wall-clock device stamps, and the end of the recording at Stop.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/timeline.h"

using namespace sorvane;

namespace {

// A packet stamped by a device on the wall clock, measured against a recording that
// began on the monotonic clock at kStart, while the wall clock read kStartWall. The
// wall clock steps by `step` at some moment after the start and before the packet.
TEST(WallClockStamps, TellSoundCapturedBeforeTheStartWhateverTheWallClockDid) {
    constexpr int64_t kStart = 5'000'000'000, kStartWall = 1'700'000'000'000'000;
    struct Case {
        const char* name;
        int64_t step;           // of the wall clock, after the start
        int64_t capturedUs;     // the packet's end, on the recording's timeline
        int64_t convertedAtUs;  // when the comparison is made, on the timeline
        bool stale;
    } const cases[] = {
        {"no step, before the start", 0, -20'000, 10'000, true},
        {"no step, after the start", 0, 20'000, 30'000, false},
        {"back an hour, after the start", -3'600'000'000, 20'000, 30'000, false},
        {"back an hour, before the start", -3'600'000'000, -20'000, 30'000, true},
        {"ahead an hour, before the start", 3'600'000'000, -20'000, 30'000, true},
        {"ahead an hour, after the start", 3'600'000'000, 20'000, 30'000, false},
        {"back a second, long after the start", -1'000'000, 600'000'000, 600'010'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device stamps after the step, as it reads the wall clock at capture.
        const int64_t stampWall = kStartWall + c.step + c.capturedUs;
        const int64_t nowWall = kStartWall + c.step + c.convertedAtUs;
        Timeline timeline;
        timeline.Begin(kStart);
        const int64_t startOnWall = timeline.OriginOnWallClockUs(nowWall, kStart + c.convertedAtUs);
        EXPECT_EQ(stampWall <= startOnWall, c.stale) << stampWall - startOnWall;
        // A stamp taken at the conversion's own moment is that moment on the timeline.
        EXPECT_EQ(nowWall - startOnWall, c.convertedAtUs);
    }
}

TEST(WallClockStamps, TheLiveConversionAgreesWithBothClocks) {
    Timeline timeline;
    timeline.Begin(NowUs() - 2'000'000);  // a recording 2 s old
    const int64_t before = av_gettime();
    const int64_t startOnWall = timeline.OriginOnWallClockUs(av_gettime());
    const int64_t after = av_gettime();
    // Two seconds before now on the wall clock, give or take this test's own reads.
    EXPECT_LE(startOnWall, after - 2'000'000);
    EXPECT_GE(startOnWall, before - 2'000'000 - 100'000);
}

// Stop's moment is kept on the monotonic clock: a caller whose clock reads nowUs
// gets Stop's place on it, however long ago Stop came.
TEST(RecordingEnd, IsStopsMomentOnTheCallersClock) {
    Timeline timeline;
    const int64_t origin = NowUs() - 2'000'000;
    timeline.Begin(origin);
    EXPECT_EQ(timeline.EndUs(1'234'567), 1'234'567) << "before Stop: now";
    timeline.MarkStop(origin + 1'700'000);
    const int64_t end = timeline.EndUs(1'000'000);
    EXPECT_LE(end, 700'000);
    EXPECT_GE(end, 600'000);
    // Stop further back than the caller's whole clock: its start.
    EXPECT_EQ(timeline.EndUs(200'000), 0);
    // On the recording's own time, Stop came 1.7 s after the origin.
    EXPECT_EQ(timeline.StopUs(), 1'700'000);
    timeline.Clear();
    EXPECT_FALSE(timeline.Begun());
    EXPECT_EQ(timeline.EndUs(42), 42) << "cleared: no Stop any more";
}

// The recording's time stands still while paused and goes on from there: the time
// of each pause is taken off, so what follows continues without a gap.
TEST(Pauses, TakeTheirTimeOffTheRecording) {
    Timeline timeline;
    const int64_t origin = NowUs() - 10'000'000;  // the first image, 10 s ago
    timeline.Begin(origin);
    ASSERT_TRUE(timeline.Pause(origin + 3'000'000));
    EXPECT_FALSE(timeline.Pause(origin + 3'500'000)) << "already paused";
    EXPECT_TRUE(timeline.Paused());
    EXPECT_EQ(timeline.ElapsedUs(), 3'000'000) << "stands still at the pause";
    ASSERT_TRUE(timeline.Resume(origin + 5'000'000));
    EXPECT_FALSE(timeline.Resume(origin + 5'000'001)) << "not paused";
    EXPECT_FALSE(timeline.Paused());
    // 10 s since the first image, 2 of them paused.
    EXPECT_NEAR(timeline.ElapsedUs(), 8'000'000, 50'000);
    // Stop during a second pause: the recording ends where that pause began.
    ASSERT_TRUE(timeline.Pause(origin + 9'000'000));
    timeline.MarkStop(origin + 9'500'000);
    EXPECT_EQ(timeline.StopUs(), 7'000'000);
    // A caller's clock that reads 7 s on the recording's time is at Stop's moment.
    EXPECT_EQ(timeline.EndUs(7'000'000), 7'000'000);
}

}  // namespace
