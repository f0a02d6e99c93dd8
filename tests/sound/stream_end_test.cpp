// The end of a recording with sound, against the private sound server: everything
// captured up to Stop reaches the file and the sound track ends with the picture,
// within one video frame, whatever the source's packet pattern.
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
using namespace std::chrono_literals;

namespace {

constexpr char kMicSink[] = "sorvane_end_mic";
constexpr char kMicDescription[] = "Monitor of Sorvane-End-Microphone";
constexpr char kSineDescription[] = "Sine source at 440 Hz";  // delivers two seconds at a time

struct EndCase {
    const char* name;
    const char* microphone;  // "" for none
    bool speaker;
    int fps;
    double seconds;
    bool steady;  // the source delivers in real time, so the sound up to Stop is all there
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

struct Ended {
    bool initOk = false, done = false;
    std::string log;
};

Ended Record(const std::string& path, const EndCase& c) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    Ended result;
    StdoutCapture capture;
    result.initOk = Init(path.c_str(), 640, 480, 4, 0, c.fps, c.microphone, c.speaker);
    if (result.initOk) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(c.seconds)) {
            SendImg(image.data());
            std::this_thread::sleep_for(10ms);
        }
        Stop();
        result.done = WaitUntilDone();
    }
    result.log = capture.Finish();
    return result;
}

class StreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(StreamEnd, SoundEndsWithinOneFrameOfThePicture) {
    const EndCase& c = GetParam();
    SoundServerDir();
    // MP4 carries the AAC encoder's priming in its edit list, so the decoded sound
    // starts with the picture.
    // Matroska keeps each packet's own time, but reads the short last AAC frame back
    // at a whole block's length (1024 samples, 23 ms), as a fragmented MP4 stores it.
    const std::string path = TestFile("end.mkv");
    Ended result;
    {
        ScopedNullSink microphone(kMicSink, "Sorvane-End-Microphone");
        ASSERT_TRUE(microphone.loaded());
        TonePlayer voice(440, 0.5, kMicSink);
        TonePlayer tone(1000);
        ASSERT_TRUE(voice.running() && tone.running());
        ASSERT_TRUE(voice.WaitUntilPlaying() && tone.WaitUntilPlaying());
        result = Record(path, c);
    }
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(result.log.find("Error muxing packet"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("audio write done!\n"), std::string::npos) << result.log;

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    ASSERT_FALSE(video->pts.empty());
    // The picture's end: the last frame's slot plus its duration.
    const double pictureSeconds =
        video->durationSeconds + static_cast<double>(video->pts.front()) * av_q2d(video->timeBase);
    EXPECT_GT(pictureSeconds, c.seconds - 0.5);
    // Where the track ends on the recording's timeline: its packets start with the
    // AAC encoder's priming before 0 and end with a short last frame. (Decoded
    // sound comes in whole frames of 1024 samples, so it cannot show the end finer.)
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    ASSERT_FALSE(audio->pts.empty());
    const double soundEnd = audio->durationSeconds + static_cast<double>(audio->pts.front()) * av_q2d(audio->timeBase);
    // An instrumented build may lose the picture's last slot to the sampler's lateness
    // while the sound reaches Stop: one block more is allowed there.
    const double slack = SORVANE_SANITIZED ? 1024.0 / 44100 : 0;
    // Past the picture's end the track reaches the end of the block that holds it: at
    // 60 fps that is more than a frame when the picture ends early in a block (a
    // recording that got 180 frames in 3 s where another got 181 ends 19 ms before).
    const double after = std::max(1.0 / c.fps, 1024.0 / 44100) + slack;
    EXPECT_LE(soundEnd, pictureSeconds + after) << audio->packets << " packets, " << video->packets << " frames";
    EXPECT_GE(soundEnd, pictureSeconds - 1.0 / c.fps - slack)
        << audio->packets << " packets, " << video->packets << " frames";
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_GT(rate, 0);
    EXPECT_NEAR(static_cast<double>(sound.size()) / rate, pictureSeconds, 1.0 / c.fps + 1024.0 / rate);
    // Up to Stop the track holds the sound, not silence made up for a lost tail. (A
    // source that delivers in bursts had not delivered its last burst yet.)
    if (c.steady) {
        const size_t stop = static_cast<size_t>((c.seconds - 0.1) * rate);
        ASSERT_GT(sound.size(), stop);
        EXPECT_GT(Rms(sound, stop - rate / 2, rate / 2), 0.05) << "the half second before Stop is silent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamEnd,
    ::testing::Values(EndCase{"MicrophoneAt30Fps", kMicDescription, false, 30, 3, true},
                      EndCase{"MicrophoneAt60Fps", kMicDescription, false, 60, 3, true},
                      EndCase{"MicrophoneAt2Fps", kMicDescription, false, 2, 3.2, true},
                      EndCase{"BurstyMicrophone", kSineDescription, false, 30, 5, false},
                      EndCase{"SystemSound", "", true, 30, 3, true},
                      EndCase{"Mixed", kMicDescription, true, 30, 3, true},
                      EndCase{"MixedAt60Fps", kMicDescription, true, 60, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
