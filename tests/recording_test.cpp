// Video recordings (no sound) end to end: each file is read back and decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// A correct picture after H.264 at the encoder's default quality scores well above
// this; the block pattern in a wrong place scores far below.
constexpr double kMatchDb = 30;

double PsnrAgainst(const RgbFrame& frame, const std::vector<uint8_t>& expected) {
    if (frame.rgb.size() != expected.size()) return 0;
    return Psnr(frame.rgb.data(), expected.data(), expected.size());
}

struct ContainerCase {
    const char* extension;
    int srcWidth, srcHeight;  // what the host pushes
    int outWidth, outHeight;  // the standard size it snaps to
    int fps;
    // Without sound the track is silence as long as the picture; MP4, written in
    // fragments, keeps an empty one instead (GStreamer reads its length whole then).
    bool silentTrack;
};

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, ReadsBackAsH264WithTheSnappedSizeAndFrameRate) {
    const ContainerCase& c = GetParam();
    Recording recording;
    recording.path = TestFile(std::string("clip.") + c.extension);
    recording.width = c.srcWidth;
    recording.height = c.srcHeight;
    recording.fps = c.fps;
    recording.seconds = 1.2;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    // Every container holds both streams.
    ASSERT_EQ(info.streams.size(), 2u);
    ExpectRecordedVideo(info.streams[0], c.outWidth, c.outHeight, c.fps);
    EXPECT_EQ(info.streams[0].keyframes, 1) << "a static picture needs no keyframe but the first";
    ASSERT_FALSE(info.streams[0].pts.empty());
    const StreamInfo& audio = info.streams[1];
    EXPECT_EQ(audio.type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.codec, "aac");
    if (!c.silentTrack) {
        EXPECT_EQ(audio.packets, 0);
        return;
    }
    EXPECT_GT(audio.packets, 0);
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_NEAR(audio.durationSeconds, info.streams[0].durationSeconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerTest,
                         ::testing::Values(ContainerCase{"mp4", 1366, 768, 1280, 720, 25, false},
                                           ContainerCase{"mkv", 800, 450, 768, 432, 30, true},
                                           ContainerCase{"flv", 1000, 600, 960, 540, 24, true},
                                           ContainerCase{"ts", 650, 490, 640, 480, 50, true}),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST(Recording, KeyframeAtLeastEvery250Frames) {
    // More than 250 frames in a short clip: a high rate at the smallest size.
    constexpr int kFps = 120;
    Recording recording;
    recording.path = TestFile("gop.mkv");
    recording.width = 320;
    recording.height = 240;
    recording.fps = kFps;
    recording.seconds = 2.4;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    const StreamInfo& video = info.streams.at(0);
    ExpectRecordedVideo(video, 320, 240, kFps);
    ASSERT_GT(video.packets, 250);
    EXPECT_GE(video.keyframes, 2);
    EXPECT_LE(video.maxKeyframeGap, 250);
    // Every packet decodes, from the first on: the stream opens with a keyframe.
    EXPECT_EQ(static_cast<int64_t>(DecodeVideo(recording.path, 1000).size()), video.packets);
}

TEST(Recording, StopRightAfterTheFirstImageKeepsThatImage) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 3, 21);
    Recording recording;
    recording.path = TestFile("blink.mkv");
    recording.bytesPerPixel = 3;
    recording.image = [&](int) { return image.data(); };
    recording.seconds = 0;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_EQ(result.images, 1);

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    ExpectRecordedVideo(info.streams.at(0), 640, 480, 30);
    EXPECT_LE(info.streams[0].packets, 2);
    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 10);
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(PsnrAgainst(frames[0], ExpectedWindow(image, 640, 3, 0, 0, 640, 480, 0)), kMatchDb);
}

TEST(Recording, WritesToATcpUrl) {
    TcpSink sink;
    ASSERT_GT(sink.Port(), 0);
    const std::vector<uint8_t> image = BlockImage(640, 480, 4, 7);
    Recording recording;
    recording.path = sink.Url("clip.ts");  // the container follows the extension
    recording.image = [&](int) { return image.data(); };
    recording.seconds = 1.0;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::string saved = TestFile("received.ts");
    ASSERT_TRUE(WriteFile(saved, sink.Finish()));
    const MediaInfo info = ReadMedia(saved);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.format, "mpegts");
    ASSERT_EQ(info.streams.size(), 2u);
    ExpectRecordedVideo(info.streams[0], 640, 480, 30);
    ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 30);
    const std::vector<RgbFrame> frames = DecodeVideo(saved, 1000);
    ASSERT_EQ(static_cast<int64_t>(frames.size()), info.streams[0].packets);
    EXPECT_GT(PsnrAgainst(frames.back(), ExpectedWindow(image, 640, 4, 0, 0, 640, 480, 0)), kMatchDb);
}

// The sampler keeps its own schedule whatever the host's rate: faster than fps, slower,
// or a single image for the whole recording.
struct HostRateCase {
    const char* name;
    int sendIntervalMs;
};

class FrameScheduleTest : public ::testing::TestWithParam<HostRateCase> {};

TEST_P(FrameScheduleTest, OnePacketPerFrameAndOneCallbackPerPacket) {
    constexpr int kFps = 30;
    Recording recording;
    recording.path = TestFile("schedule.mkv");
    recording.fps = kFps;
    recording.seconds = 2.0;
    recording.sendIntervalMs = GetParam().sendIntervalMs;
    TimestampLog::Clear();
    recording.beforeFirstImage = [] { SetTimeStampCallback(TimestampLog::Callback); };
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.done) << result.log;

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    const StreamInfo& video = info.streams.at(0);
    ExpectRecordedVideo(video, 640, 480, kFps);
    ExpectFramesForLength(video.packets, result.elapsedSeconds, kFps);

    // Each packet carries its own slot and that slot's time. A slot the encoder could not
    // take in time (a sanitizer build on a busy machine) is dropped and counted, never
    // written late under another slot's number.
    const auto calls = TimestampLog::Calls();
    ASSERT_EQ(static_cast<int64_t>(calls.size()), video.packets);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().first, 0);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) {
            ASSERT_GT(calls[i].first, calls[i - 1].first) << "frame " << i;
        }
        ASSERT_EQ(calls[i].second, static_cast<int64_t>(calls[i].first) * 1000 / kFps) << "frame " << i;
    }
    EXPECT_LE(calls.back().first + 1, video.packets + sorvane::gRecorder.video.droppedFrames.load());
}

INSTANTIATE_TEST_SUITE_P(HostRates, FrameScheduleTest,
                         ::testing::Values(HostRateCase{"FasterThanFps", 5}, HostRateCase{"SlowerThanFps", 90},
                                           HostRateCase{"OneImageOnly", 60000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each recording sets up its own size, crop, orientation, pixel format and rate; none
// of the previous one's may leak into the next.
TEST(Recording, ThreeRecordingsInARowInOneProcess) {
    struct Take {
        const char* name;
        int srcWidth, srcHeight, bytesPerPixel, flag, fps;
        int outWidth, outHeight;
    };
    const Take takes[] = {
        {"first.mp4", 1366, 768, 4, 0, 10, 1280, 720},
        {"second.mkv", 640, 480, 3, 1, 30, 640, 480},
        {"third.ts", 400, 300, 4, 3, 15, 320, 240},
    };
    SetTimeStampCallback(TimestampLog::Callback);
    for (const Take& take : takes) {
        SCOPED_TRACE(take.name);
        const std::vector<uint8_t> image =
            BlockImage(take.srcWidth, take.srcHeight, take.bytesPerPixel, static_cast<uint32_t>(take.fps));
        Recording recording;
        recording.path = TestFile(take.name);
        recording.width = take.srcWidth;
        recording.height = take.srcHeight;
        recording.bytesPerPixel = take.bytesPerPixel;
        recording.flag = take.flag;
        recording.fps = take.fps;
        recording.image = [&](int) { return image.data(); };
        recording.seconds = 1.0;
        TimestampLog::Clear();
        const RecordResult result = RecordFor(recording);
        ASSERT_TRUE(result.initOk) << result.log;
        ASSERT_TRUE(result.done) << result.log;
        EXPECT_TRUE(IsDone());

        const MediaInfo info = ReadMedia(recording.path);
        ASSERT_TRUE(info.opened);
        ExpectRecordedVideo(info.streams.at(0), take.outWidth, take.outHeight, take.fps);
        ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, take.fps);
        const auto calls = TimestampLog::Calls();
        ASSERT_EQ(static_cast<int64_t>(calls.size()), info.streams[0].packets);
        EXPECT_EQ(calls.front().first, 0) << "the frame numbers restart with every recording";

        const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 1);
        ASSERT_EQ(frames.size(), 1u);
        const auto expected =
            ExpectedWindow(image, take.srcWidth, take.bytesPerPixel, (take.srcWidth - take.outWidth) / 2,
                           (take.srcHeight - take.outHeight) / 2, take.outWidth, take.outHeight, take.flag);
        EXPECT_GT(PsnrAgainst(frames[0], expected), kMatchDb);
    }
    SetTimeStampCallback(nullptr);
}

}  // namespace
