// A pause in a recording with sound, read back: the sources keep running while the
// recording is paused, and their sound goes on after Resume where it stood, without
// silence in between, in every way of recording sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

void SendFor(const std::vector<uint8_t>& image, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        SendImg(image.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The longest stretch, in seconds, where the sound's 5 ms peak stays under a tenth
// of its median peak, between `from` and `to` seconds.
double LongestSilence(const std::vector<float>& sound, int rate, double from, double to) {
    const size_t window = static_cast<size_t>(rate) / 200;
    const size_t end = std::min(sound.size(), static_cast<size_t>(to * rate));
    std::vector<float> peaks;
    for (size_t i = static_cast<size_t>(from * rate); i + window <= end; i += window) {
        float peak = 0;
        for (size_t j = i; j < i + window; ++j) peak = std::max(peak, std::fabs(sound[j]));
        peaks.push_back(peak);
    }
    if (peaks.empty()) return 0;
    std::vector<float> sorted = peaks;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const float quiet = sorted[sorted.size() / 2] / 10;
    size_t run = 0, longest = 0;
    for (float p : peaks) {
        run = p < quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest * window) / rate;
}

struct PauseCase {
    const char* name;
    const char* micName;
    bool speaker;
};

class PauseWithSound : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseWithSound, TheSoundGoesOnWithoutAGap) {
    SoundServerDir();
    const PauseCase c = GetParam();
    const std::string path = TestFile(std::string("pause-") + c.name + ".mkv");
    std::unique_ptr<TonePlayer> tone;
    if (c.speaker) {
        tone = std::make_unique<TonePlayer>(1000);
        ASSERT_TRUE(tone->running() && tone->WaitUntilPlaying());
    }
    const std::vector<uint8_t> image(640 * 480 * 4, 100);
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, c.micName, c.speaker));
    SendFor(image, 1.5);
    Pause();
    SendFor(image, 1.0);
    Resume();
    SendFor(image, 1.5);
    Stop();
    ASSERT_TRUE(WaitUntilDone()) << capture.Finish();
    const std::string log = capture.Finish();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << log;

    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(video->durationSeconds, 3.0, 0.15) << "the pause is not in the file";
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.1);
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_EQ(rate, 44100);
    // A continuous tone: from its first sound (a source may start late, and is told)
    // to the last AAC frame, no silence longer than 25 ms, the seam included.
    size_t onset = 0;
    while (onset < sound.size() && std::fabs(sound[onset]) < 0.05f) ++onset;
    ASSERT_LT(onset, sound.size() / 2) << log;
    EXPECT_LE(LongestSilence(sound, rate, static_cast<double>(onset) / rate + 0.1,
                             static_cast<double>(sound.size()) / rate - 0.06),
              0.025)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Sources, PauseWithSound,
                         ::testing::Values(PauseCase{"microphone", "Sine source at 440 Hz", false},
                                           PauseCase{"system-sound", "", true},
                                           PauseCase{"both", "Sine source at 440 Hz", true}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
