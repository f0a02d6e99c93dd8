// The host's own sound (SendAudio), read back from the file: refused input, the tone
// alone at its level and length across formats, a host whose clock runs 1 % fast held
// in step with the picture, and clicks heard with their images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorvane.h"
#include "support/host_sound_driver.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_analysis.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

float Sine(double frequency, double amplitude, int64_t index, int rate) {
    return static_cast<float>(amplitude * std::sin(2 * kPi * frequency * static_cast<double>(index) / rate));
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The first white frame at or after `fromSeconds`.
std::optional<double> FirstWhite(const std::vector<FrameShade>& shades, double fromSeconds) {
    for (const FrameShade& shade : shades)
        if (shade.white && shade.seconds >= fromSeconds) return shade.seconds;
    return std::nullopt;
}

struct BadInput {
    const char* name;
    bool nullSamples;
    int32_t frames, channels, rate;
    float poison;  // written into the block's middle sample
    const char* message;
};

class SendAudioRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(SendAudioRefuses, WithItsMessageOncePerRecording) {
    const BadInput& c = GetParam();
    const std::string path = TestFile(std::string("refused-") + c.name + ".mkv");
    const std::vector<uint8_t> image = BlockImage(320, 240, 4);
    std::vector<float> block(4800 * 2, 0.25f);
    block[block.size() / 2] = c.poison;
    const float* samples = c.nullSamples ? nullptr : block.data();
    const float none = 0;
    EXPECT_TRUE(SendAudio(&none, 0, 2, 48000)) << "a declaration of the next recording's sound";
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 320, 240, 4, 0, 30, "", false));
    SendImg(image.data());
    const bool first = SendAudio(samples, c.frames, c.channels, c.rate);
    const bool second = SendAudio(samples, c.frames, c.channels, c.rate);
    // The recording goes on: a good block is still taken.
    const bool good = SendAudio(block.data() + 2 * 2401, 100, 2, 48000);
    Stop();
    const bool done = WaitUntilDone();
    const std::string log = capture.Finish();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(good) << log;
    EXPECT_TRUE(done) << log;
    EXPECT_EQ(Count(log, c.message), 1u) << log;
    EXPECT_EQ(Count(log, "SendAudio: "), 1u) << "one message for one kind of misuse:\n" << log;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, SendAudioRefuses,
    ::testing::Values(
        BadInput{"NullSamples", true, 480, 2, 48000, 0, "SendAudio: samples is null\n"},
        BadInput{"NegativeFrames", false, -1, 2, 48000, 0, "SendAudio: frames must not be negative, not -1\n"},
        BadInput{"NoChannels", false, 480, 0, 48000, 0, "SendAudio: channels must be between 1 and 8, not 0\n"},
        BadInput{"NineChannels", false, 480, 9, 48000, 0, "SendAudio: channels must be between 1 and 8, not 9\n"},
        BadInput{"RateTooLow", false, 480, 2, 7999, 0,
                 "SendAudio: sampleRate must be between 8000 and 192000 Hz, not 7999\n"},
        BadInput{"RateTooHigh", false, 480, 2, 192001, 0,
                 "SendAudio: sampleRate must be between 8000 and 192000 Hz, not 192001\n"},
        BadInput{"NaN", false, 4800, 2, 48000, kNaN,
                 "SendAudio: sample 4800 is not a finite number; the block is refused\n"},
        BadInput{"Infinite", false, 4800, 2, 48000, -kInf,
                 "SendAudio: sample 4800 is not a finite number; the block is refused\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendAudio, WithoutARecordingOrAfterStopReturnsFalseOnceToldAndDeclaresTheNext) {
    const std::string path = TestFile("undeclared.mkv");
    const std::vector<uint8_t> image = BlockImage(320, 240, 4);
    std::vector<float> block(960, 0.1f);
    StdoutCapture capture;
    // A recording after Stop, then one Init without a SendAudio before it: nothing declared.
    ASSERT_TRUE(Init(TestFile("first.mkv").c_str(), 320, 240, 4, 0, 30, "", false));
    Stop();
    ASSERT_TRUE(WaitUntilDone());
    ASSERT_TRUE(Init(path.c_str(), 320, 240, 4, 0, 30, "", false));
    SendImg(image.data());
    const bool undeclared = SendAudio(block.data(), 480, 2, 48000);
    EXPECT_FALSE(SendAudio(block.data(), 480, 2, 48000));
    Stop();
    const bool afterStop = SendAudio(block.data(), 480, 2, 48000);
    EXPECT_FALSE(SendAudio(block.data(), 480, 2, 48000));
    ASSERT_TRUE(WaitUntilDone());
    const bool idle = SendAudio(block.data(), 480, 2, 48000);
    EXPECT_FALSE(SendAudio(block.data(), 480, 2, 48000));
    // The calls after Stop declared the host's sound: the next recording takes it.
    ASSERT_TRUE(Init(TestFile("declared.mkv").c_str(), 320, 240, 4, 0, 30, "", false));
    SendImg(image.data());
    const bool declared = SendAudio(block.data(), 480, 2, 48000);
    Stop();
    ASSERT_TRUE(WaitUntilDone());
    const std::string log = capture.Finish();
    EXPECT_FALSE(undeclared);
    EXPECT_FALSE(afterStop);
    EXPECT_FALSE(idle);
    EXPECT_TRUE(declared) << log;
    EXPECT_EQ(Count(log,
                    "SendAudio: this recording was prepared without the host's sound; call SendAudio once before "
                    "Init to record it\n"),
              1u)
        << log;
    const char* stopped =
        "SendAudio: the recording was stopped; the sound is not recorded (the next recording mixes the host's "
        "sound)\n";
    // Once for the stopped recording; Init says it again for the next one only if it comes.
    EXPECT_EQ(Count(log, stopped), 1u) << log;
    EXPECT_EQ(Count(log, "Record: the host's sound (SendAudio) is part of this recording\n"), 1u) << log;
    EXPECT_EQ(Count(log, "HostSound Record Thread"), 1u) << "only the declared recording has the source:\n" << log;
}

struct Format {
    const char* name;
    int channels, rate;
    int switchStep;  // -1: none
    int channels2, rate2;
};

class HostSoundAlone : public ::testing::TestWithParam<Format> {};

// A 440 Hz tone at 0.5 (in the front pair) is heard at 0.5 from the picture's start to
// its end, whatever the format the host sends, also when it changes midway.
TEST_P(HostSoundAlone, HeardAtItsLevelForTheWholePicture) {
    const Format& f = GetParam();
    HostSoundRun run;
    run.path = TestFile(std::string("host-alone-") + f.name + ".mkv");
    run.seconds = 2.5;
    run.channels = f.channels;
    run.rate = f.rate;
    run.switchStep = f.switchStep;
    run.channels2 = f.channels2;
    run.rate2 = f.rate2;
    // The front pair: what more channels add is downmixed into it.
    run.sample = [](int64_t i, int c, int rate) { return c < 2 ? Sine(440, 0.5, i, rate) : 0.0f; };
    const RecordResult result = RecordWithHostSound(run);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(result.log.find("SendAudio: "), std::string::npos) << result.log;

    const MediaInfo info = ReadMedia(run.path);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_NEAR(info.streams[1].durationSeconds, info.streams[0].durationSeconds, 0.05);
    EXPECT_NEAR(info.streams[0].durationSeconds, run.seconds, 0.15);
    const PlacedSound sound = DecodePlacedSound(run.path);
    ASSERT_FALSE(sound.samples.empty());
    const std::optional<double> onset = ToneOnsetSeconds(sound, 440, 0.25);
    ASSERT_TRUE(onset);
    EXPECT_LT(*onset, 0.06) << "the tone starts with the picture";
    // Its level in each half: before and after a change of format.
    const size_t half = sound.samples.size() / 2;
    EXPECT_NEAR(MedianToneLevel(sound.samples, sound.rate, 440, sound.IndexAt(0.3), half - sound.IndexAt(0.3), 2048),
                0.5, 0.05);
    EXPECT_NEAR(SteadyToneLevel(sound, 440), 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostSoundAlone,
                         ::testing::Values(Format{"Mono48k", 1, 48000, -1, 0, 0},
                                           Format{"Stereo44k", 2, 44100, -1, 0, 0},
                                           Format{"Mono8kThenStereo96k", 1, 8000, 38, 2, 96000},
                                           Format{"SixChannels", 6, 48000, -1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that sends 1.01 s of sound per second for 30 s would be 300 ms ahead of the
// picture if its sound were taken as it comes; the tone that starts with the white
// picture at the end must start within 40 ms of it.
TEST(HostSoundClock, OnePercentFastStaysWithThePicture) {
    constexpr double kTurnSeconds = 30;
    HostSoundRun run;
    run.path = TestFile("host-fast.mkv");
    run.seconds = kTurnSeconds + 1.5;
    run.channels = 2;
    run.rate = 48000;
    run.speed = 1.01;
    run.sample = [](int64_t i, int, int rate) {
        // Silence for the host's first 30 s of sound, then the tone.
        return i >= static_cast<int64_t>(kTurnSeconds * 1.01 * rate) ? Sine(1000, 0.5, i, rate) : 0.0f;
    };
    run.white = [&](int step, int64_t) { return step >= static_cast<int>(kTurnSeconds * run.fps); };
    const RecordResult result = RecordWithHostSound(run);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::vector<FrameShade> shades = FrameShades(run.path);
    const std::optional<double> white = FirstWhite(shades, 0);
    ASSERT_TRUE(white);
    const PlacedSound sound = DecodePlacedSound(run.path);
    // The host's clock compressed into real time: 1010 Hz.
    const std::optional<double> onset = ToneOnsetSeconds(sound, 1010, 0.25, kTurnSeconds - 2);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, *white, 0.040) << "white at " << *white << " s, tone at " << *onset << " s";
    std::printf("1 %% fast host after %.0f s: white frame at %.4f s, tone at %.4f s (%+.1f ms)\n", kTurnSeconds, *white,
                *onset, (*onset - *white) * 1000);
}

// Three 20 ms clicks, each sent in the same step as a white image: each is heard
// within one frame of its white frame, whether the host sends its sound with every
// image or in bursts of 100 ms.
class HostSoundSync : public ::testing::TestWithParam<int> {};

TEST_P(HostSoundSync, ClickSentWithAnImageIsHeardWithIt) {
    HostSoundRun run;
    run.burstSteps = GetParam();
    run.path = TestFile("host-clicks-" + std::to_string(run.burstSteps) + ".mkv");
    run.seconds = 5;
    run.channels = 2;
    run.rate = 48000;
    const std::set<int> clickSteps{30, 75, 120};
    std::set<int64_t> clickStarts;
    run.white = [&](int step, int64_t firstSample) {
        if (clickSteps.count(step)) clickStarts.insert(firstSample);
        // White for three steps, so that a frame slot surely sees it.
        return clickSteps.count(step) || clickSteps.count(step - 1) || clickSteps.count(step - 2);
    };
    run.sample = [&](int64_t i, int, int rate) {
        const auto at = clickStarts.upper_bound(i);
        if (at == clickStarts.begin()) return 0.0f;
        const int64_t start = *std::prev(at);
        return i - start < rate / 50 ? Sine(1000, 0.8, i - start, rate) : 0.0f;
    };
    const RecordResult result = RecordWithHostSound(run);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::vector<FrameShade> shades = FrameShades(run.path);
    const PlacedSound sound = DecodePlacedSound(run.path);
    double from = 0;
    int found = 0;
    for (int step : clickSteps) {
        const double due = static_cast<double>(step) / run.fps;
        const std::optional<double> white = FirstWhite(shades, due - 0.5);
        const std::optional<double> click = ToneOnsetSeconds(sound, 1000, 0.3, std::max(from, due - 0.5));
        ASSERT_TRUE(white && click) << "click of step " << step;
        EXPECT_NEAR(*click, *white, 0.034) << "step " << step << ": white at " << *white << " s, click at " << *click;
        std::printf("click of step %d, sound every %d step(s): white frame at %.4f s, click at %.4f s (%+.1f ms)\n",
                    step, run.burstSteps, *white, *click, (*click - *white) * 1000);
        from = *click + 0.1;
        ++found;
    }
    EXPECT_EQ(found, 3);
}

INSTANTIATE_TEST_SUITE_P(Sending, HostSoundSync, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "EveryImage" : "BurstsOf100ms"; });

}  // namespace
