// Pause and Resume through the exports, read back from the file: nothing of the
// pause enters it (no frame of the images sent meanwhile, no timestamp callback),
// the timeline has no gap, Stop while paused finishes the file, and misuse is said
// once and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 30;

// A plain image of one grey level.
std::vector<uint8_t> Grey(uint8_t level) { return std::vector<uint8_t>(kWidth * kHeight * 4, level); }

// Sends `image` every 10 ms for `seconds`.
void SendFor(const std::vector<uint8_t>& image, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        SendImg(image.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The mean luma-ish level of a decoded frame.
double Level(const RgbFrame& f) {
    uint64_t sum = 0;
    for (uint8_t v : f.rgb) sum += v;
    return f.rgb.empty() ? 0 : static_cast<double>(sum) / f.rgb.size();
}

class PauseTest : public ::testing::Test {
protected:
    void TearDown() override {
        Stop();
        WaitUntilDone();
        SetTimeStampCallback(nullptr);
    }
};

TEST_F(PauseTest, NothingOfThePauseEntersTheFileAndTheTimelineHasNoGap) {
    const std::string path = TestFile("paused.mkv");
    const std::vector<uint8_t> dark = Grey(40), bright = Grey(220), mid = Grey(128);
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, "", false));
    TimestampLog::Clear();
    SetTimeStampCallback(&TimestampLog::Callback);
    SendFor(dark, 1.0);
    Pause();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_PAUSED);
    // Whatever was under way at the pause has reached the encoder after this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t callbacksAtPause = TimestampLog::Count();
    SendFor(bright, 1.0);  // only replaces the latest image
    const size_t callbacksInPause = TimestampLog::Count() - callbacksAtPause;
    SendImg(mid.data());
    Resume();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_RUNNING);
    SendFor(mid, 1.0);
    Stop();
    ASSERT_TRUE(WaitUntilDone()) << capture.Finish();
    const std::string log = capture.Finish();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << log;
    EXPECT_EQ(log.find("Pause:"), std::string::npos) << log;
    EXPECT_EQ(callbacksInPause, 0u) << "no timestamp callback while paused";

    const std::vector<RgbFrame> frames = DecodeVideo(path, 1000);
    // Two seconds recorded: the paused one is not in the file.
    EXPECT_NEAR(static_cast<double>(frames.size()), 2.0 * kFps, 4) << log;
    int brightFrames = 0;
    for (const RgbFrame& f : frames) brightFrames += Level(f) > 180;
    EXPECT_EQ(brightFrames, 0) << "a frame of the pause reached the file";
    // One frame interval from each frame to the next, across the pause as well.
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ASSERT_GE(video->pts.size(), 2u);
    std::vector<int64_t> pts = video->pts;
    std::sort(pts.begin(), pts.end());
    const int64_t step = pts[1] - pts[0];
    int64_t widest = 0;
    for (size_t i = 1; i < pts.size(); ++i) widest = std::max(widest, pts[i] - pts[i - 1]);
    EXPECT_LE(widest, step * 2) << "a gap in the timeline";
    // The timestamps the host was given run on as the file does.
    const auto calls = TimestampLog::Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_LE(calls.back().second, 2300) << "the callback's time counts only what was recorded";
}

TEST_F(PauseTest, StopWhilePausedFinishesTheFile) {
    const std::string path = TestFile("stopped-paused.mkv");
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, "", false));
    SendFor(Grey(90), 1.0);
    Pause();
    SendFor(Grey(200), 0.5);
    Stop();
    ASSERT_TRUE(WaitUntilDone()) << capture.Finish();
    capture.Finish();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
    const std::vector<RgbFrame> frames = DecodeVideo(path, 1000);
    EXPECT_NEAR(static_cast<double>(frames.size()), 1.0 * kFps, 3);
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(audio && video);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.1);
}

// Misuse changes nothing and is said once per recording.
TEST_F(PauseTest, MisuseIsSaidOnceAndChangesNothing) {
    const std::string path = TestFile("pause-misuse.mkv");
    StdoutCapture capture;
    Pause();  // nothing prepared
    Resume();
    ASSERT_TRUE(Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, "", false));
    Pause();  // before the first image: said once more, after Init
    Pause();
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_RUNNING);
    SendFor(Grey(90), 0.3);
    Resume();  // not paused
    Resume();
    Pause();
    Pause();  // already paused
    Pause();
    Resume();
    SendFor(Grey(90), 0.3);
    Stop();
    Pause();  // after Stop: already said for this recording
    ASSERT_TRUE(WaitUntilDone());
    const std::string log = capture.Finish();
    const auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    // Once before the Init and once after it; each misuse message once per recording.
    EXPECT_EQ(count("Pause: no recording is under way (it starts with the first image)\n"), 2u) << log;
    EXPECT_EQ(count("Resume: the recording is not paused\n"), 1u) << log;
    EXPECT_EQ(count("Pause: the recording is already paused\n"), 1u) << log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
    EXPECT_NEAR(static_cast<double>(DecodeVideo(path, 1000).size()), 0.6 * kFps, 4);
}

}  // namespace
