// Publishing to a real RTMP server (nginx with its RTMP module, started by the test
// setup) under a bare stream key, and reading back what the server recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr double kToneHz = 1000;

// The server's port, from the directory scripts/rtmp-server started it in.
int ServerPort() {
    std::ifstream file(std::string(SORVANE_RTMP_DIR) + "/port");
    int port = 0;
    file >> port;
    return port;
}

// The server closes its recording of a stream shortly after the publisher left and
// then leaves a marker beside it; waits (bounded) for that marker.
bool WaitForRecordingClosed(const std::string& key) {
    const std::filesystem::path done = std::filesystem::path(SORVANE_RTMP_DIR) / "record" / (key + ".done");
    const auto deadline = std::chrono::steady_clock::now() + kDoneBound;
    while (!std::filesystem::exists(done)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string RecordedFile(const std::string& key) {
    return std::string(SORVANE_RTMP_DIR) + "/record/" + key + ".flv";
}

// Strictly increasing, as a player needs them.
size_t NotIncreasing(const std::vector<int64_t>& pts) {
    size_t count = 0;
    for (size_t i = 1; i < pts.size(); ++i)
        if (pts[i] <= pts[i - 1]) ++count;
    return count;
}

struct PublishCase {
    const char* key;
    bool speaker;
};

class RtmpPublishTest : public ::testing::TestWithParam<PublishCase> {};

TEST_P(RtmpPublishTest, ServerRecordsBothStreamsFromABareStreamKey) {
    const PublishCase& c = GetParam();
    SoundServerDir();
    const int port = ServerPort();
    ASSERT_GT(port, 0) << "the RTMP server is not running (scripts/rtmp-server)";

    TonePlayer tone(kToneHz);
    ASSERT_TRUE(tone.running());
    TimestampLog::Clear();
    Recording recording;
    recording.path = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + c.key;
    recording.speaker = c.speaker;
    recording.seconds = 4;
    recording.beforeFirstImage = [] { SetTimeStampCallback(TimestampLog::Callback); };
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_TRUE(WaitForRecordingClosed(c.key));

    const std::string file = RecordedFile(c.key);
    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened) << file;
    EXPECT_EQ(info.format, "flv");
    ASSERT_EQ(info.streams.size(), 2u);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // The server's file has millisecond times and no frame rate of its own, so its rate
    // is estimated (1000/33); everything else is as written.
    StreamInfo asWritten = *video;
    EXPECT_NEAR(av_q2d(asWritten.avgFrameRate), 30, 0.5);
    asWritten.avgFrameRate = AVRational{30, 1};
    ExpectRecordedVideo(asWritten, 640, 480, 30);
    EXPECT_EQ(video->packets, static_cast<int64_t>(TimestampLog::Count()));
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(NotIncreasing(audio->pts), 0u);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.5);
    // No sound: the track is silence, as long as the picture.
    if (!c.speaker) return;
    // The last second but the encoder's edge: the system sound starts with up to a second
    // or two of silence after a player connects.
    ExpectTones(file, {.tones = {kToneHz}, .level = 0.2, .others = {}, .second = ToneSecond::Late});
}

INSTANTIATE_TEST_SUITE_P(Modes, RtmpPublishTest,
                         ::testing::Values(PublishCase{"with_sound", true}, PublishCase{"without_sound", false}),
                         [](const auto& info) { return std::string(info.param.key); });

}  // namespace
