// Recordings during which the wall clock steps (NTP, a user changing the time): the
// picture keeps its pace and the sound its place, because the timeline runs on the
// monotonic clock. The step is the process's own (support/stepped_wall_clock.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stepped_wall_clock.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr char kMonitorDescription[] = "Monitor of Sorvane-Null-Output";
constexpr double kSeconds = 2.5;
constexpr double kStepAtSeconds = 1.0;

struct StepCase {
    const char* name;
    int64_t stepUs;
    bool microphone;  // the server's null output's monitor, with a tone played into it
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ClockStep : public ::testing::TestWithParam<StepCase> {
protected:
    void TearDown() override { SetWallClockStep(0); }
};

TEST_P(ClockStep, NeitherDropsNorStallsFramesNorMovesTheSound) {
    const StepCase& c = GetParam();
    SoundServerDir();
    Recording rec;
    rec.path = TestFile(std::string("clock-step-") + c.name + ".mkv");
    rec.seconds = kSeconds;
    if (c.microphone) rec.micName = kMonitorDescription;
    bool stepped = false;
    rec.whileRecording = [&](double seconds, const std::string&) {
        if (!stepped && seconds >= kStepAtSeconds) {
            SetWallClockStep(c.stepUs);
            stepped = true;
        }
        return true;
    };
    RecordResult result;
    {
        TonePlayer tone(440);
        ASSERT_TRUE(tone.running());
        std::this_thread::sleep_for(300ms);
        result = RecordFor(rec);
    }
    SetWallClockStep(0);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_TRUE(stepped);

    const MediaInfo info = ReadMedia(rec.path);
    ASSERT_TRUE(info.opened) << result.log;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    // A step the sampler followed shows as a picture the step longer (a burst of
    // dropped slots) or one that ends at the step (a stalled sampler).
    EXPECT_NEAR(video->durationSeconds, result.elapsedSeconds, 0.5) << result.log;
    ExpectFramesForLength(video->packets, result.elapsedSeconds, rec.fps);
    if (!c.microphone) return;

    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(audio);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.5) << result.log;
    // The second before the end lies after the step: the sound captured then is kept,
    // not taken for sound from before the first image, nor pushed out by silence.
    ExpectTones(rec.path, ToneCheck{.tones = {440}, .others = {300, 1000}, .second = ToneSecond::Late});
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep,
                         ::testing::Values(StepCase{"ahead_no_sound", 30'000'000, false},
                                           StepCase{"back_no_sound", -30'000'000, false},
                                           StepCase{"ahead_microphone", 30'000'000, true},
                                           StepCase{"back_microphone", -30'000'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
