// The host's side of the library: what Init, the image calls, Stop, IsDone and the
// timestamp callback print and report, in the order a host makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// The expected log lines keep their newline, so a match also proves that the message ends its
// line.
constexpr const char* kNoAudioLine = "Record: No Audio\n";
constexpr const char* kAllDone = "All done!\n";
constexpr const char* kWaitingAfterStop = "waiting for flushing after stop ...\n";

// Counts matches that don't overlap, since each search resumes behind the last match. The searched
// text must not be empty: the position would then never advance and the loop would not end.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The size check comes first because the subtraction is unsigned: with a text shorter than the
// ending it would wrap around, and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One refused Init: the arguments that vary and the exact output expected. The remaining arguments
// are fixed in the test body.
struct InitFailureCase {
    const char* name;
    const char* file;  // under the test's directory
    int width, height, flag;
    // What Init prints; {path} stands for the output path.
    const char* message;
};

class InitFailureTest : public ::testing::TestWithParam<InitFailureCase> {};

// Compares the whole captured output, not a part of it, so an extra or missing line fails the case
// too.
TEST_P(InitFailureTest, ReturnsFalseWithItsMessageAndCreatesNoFile) {
    const InitFailureCase& c = GetParam();
    const std::string path = TestFile(c.file);
    std::string expected = c.message;
    // The output path is known only at run time, so the table holds a placeholder; 6 is the length
    // of "{path}". Only its first occurrence is replaced, and messages without it are compared as
    // they stand.
    if (const size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);

    // Starts as true so that the false expected below can only come from Init.
    bool ok = true;
    const std::string log = CaptureStdout([&] { ok = Init(path.c_str(), c.width, c.height, 4, c.flag, 30, "", false); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(IsDone()) << "a refused Init leaves nothing to wait for";
}

// The expected texts also fix the order of Init's checks: a bad flag or image size is refused
// before the mode line is printed, an unusable output after it. The last argument names each case,
// so the names must be unique and valid in a gtest name.
INSTANTIATE_TEST_SUITE_P(
    Messages, InitFailureTest,
    ::testing::Values(
        InitFailureCase{"UnknownExtension", "clip.nosuchformat", 640, 480, 0,
                        "Record: No Audio\nFailed to create output context.\n"},
        InitFailureCase{"NoExtension", "clip", 640, 480, 0, "Record: No Audio\nFailed to create output context.\n"},
        InitFailureCase{"DirectoryMissing", "no-such-dir/clip.mkv", 640, 480, 0,
                        "Record: No Audio\nCould not open output '{path}'.\nNo such file or directory\n"},
        InitFailureCase{"FlagFour", "clip.mkv", 640, 480, 4, "flag unsupport!\n"},
        InitFailureCase{"FlagNegative", "clip.mkv", 640, 480, -1, "flag unsupport!\n"},
        InitFailureCase{"ImageTooSmall", "clip.mkv", 300, 200, 0,
                        "Init: no standard video size fits in a 300x200 image; the smallest are 320x240 and, upright, 480x640\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostProtocol, NoAudioRecordingPrintsItsModeLineAndEndsWithAllDone) {
    Recording recording;
    recording.path = TestFile("clip.mkv");
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const std::string& log = result.log;
    // Init prints only the mode line; nothing more comes until Stop.
    EXPECT_EQ(log.rfind(std::string(kNoAudioLine) + "video write done!\n", 0), 0u) << log;
    // Both lines are matched as one string, so nothing may be printed between them or after the
    // last one.
    EXPECT_TRUE(EndsWith(log, std::string("write trailer...\n") + kAllDone)) << log;
    EXPECT_EQ(Occurrences(log, kAllDone), 1u);
    // Without sound the track is silence to the picture's end; both encoders are drained.
    EXPECT_EQ(Occurrences(log, "both video and audio fifo buf are empty!"), 0u);
    EXPECT_EQ(Occurrences(log, "audio write done!\n"), 1u);
    // Only presence is checked here: the number of these lines is left open, unlike that of the
    // closing messages around it.
    EXPECT_GT(Occurrences(log, "flush audio\n"), 0u);
    // The leading newline ties the match to the start of a line, so the same words inside a longer
    // line don't count.
    EXPECT_EQ(Occurrences(log, "\nflush video encoder finished!\n"), 1u);
    EXPECT_EQ(Occurrences(log, "\nflush audio encoder finished!\n"), 1u);
}

// Records one block image, then sends a different one after Stop. The log shows how the late calls
// are answered, and the last decoded frame shows which of the two images reached the file.
TEST(HostProtocol, ImagesAfterStopPrintTheWaitingMessageAndAreNotRecorded) {
    const std::vector<uint8_t> recorded = BlockImage(640, 480, 4, 1);
    const std::vector<uint8_t> late = BlockImage(640, 480, 4, 2);
    std::vector<std::string> lateLogs;
    Recording recording;
    recording.path = TestFile("clip.mkv");
    recording.image = [&](int) { return recorded.data(); };
    recording.afterStop = [&] {
        // The recording is still being finished: the drain alone takes 200 ms.
        for (int i = 0; i < 3; ++i) lateLogs.push_back(CaptureStdout([&] { SendImg(late.data()); }));
        // The fourth late image goes through the other image call, which must share the
        // once-per-recording limit: its capture is expected to hold no message either.
        lateLogs.push_back(CaptureStdout([&] { SendImgWithTimeCode(late.data(), "00:00:01:00"); }));
    };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    // Once per recording, at the first image after Stop, however many follow. The
    // ending recording's own lines ("flush video", ...) may fall into the captures.
    ASSERT_EQ(lateLogs.size(), 4u);
    for (size_t i = 0; i < lateLogs.size(); ++i)
        EXPECT_EQ(Occurrences(lateLogs[i], kWaitingAfterStop), i == 0 ? 1u : 0u) << "image " << i << ": " << lateLogs[i];

    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 1000);
    ASSERT_FALSE(frames.empty());
    const auto lateWindow = ExpectedWindow(late, 640, 4, 0, 0, 640, 480, 0);
    const auto recordedWindow = ExpectedWindow(recorded, 640, 4, 0, 0, 640, 480, 0);
    // A late image that slipped in would be at the end of the file, so the last frame is the one
    // to compare.
    const RgbFrame& last = frames.back();
    // The two limits lie well apart. With a peak of 255, 30 dB is a mean squared error of about 65
    // and 20 dB one of about 650, so encoding loss passes the first check while a frame showing
    // the late image fails the second.
    EXPECT_GT(Psnr(last.rgb.data(), recordedWindow.data(), last.rgb.size()), 30);
    EXPECT_LT(Psnr(last.rgb.data(), lateWindow.data(), last.rgb.size()), 20);
}

// Follows IsDone through two recordings in one process, because the second must clear the state
// the first one left behind.
TEST(HostProtocol, IsDoneIsOneWhileNoRecordingIsPreparedOrRunning) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    EXPECT_TRUE(IsDone()) << "after load";
    StdoutCapture quiet;
    const std::string first = TestFile("first.mkv"), second = TestFile("second.mkv");

    ASSERT_TRUE(Init(first.c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_FALSE(IsDone()) << "after Init";
    // Thirty images 20 ms apart keep the recording going for at least 600 ms, with IsDone polled
    // after each.
    for (int i = 0; i < 30; ++i) {
        SendImg(image.data());
        EXPECT_FALSE(IsDone()) << "while recording";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    EXPECT_FALSE(IsDone()) << "right after Stop: still finishing";
    ASSERT_TRUE(WaitUntilDone());
    // Polled for about 100 ms, since the finished state must last until the next Init and not show
    // just once.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(IsDone()) << "after the end";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ASSERT_TRUE(Init(second.c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_FALSE(IsDone()) << "the next recording's Init clears it";
    SendImg(image.data());
    EXPECT_FALSE(IsDone()) << "recording";
    // No image is sent during this wait: a host that pauses must not make the recording count as
    // ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(IsDone());
    Stop();
    EXPECT_TRUE(WaitUntilDone());
    EXPECT_TRUE(ReadMedia(second).opened);
}

struct TimecodeCase {
    const char* extension;
    bool withTimecode;
};

class TimecodeTest : public ::testing::TestWithParam<TimecodeCase> {};

// Sends one timecode with the first image and another with each later one, then reads back what
// the file holds. The case without timecodes checks that none is made up.
TEST_P(TimecodeTest, OnlyTheFirstImagesTimecodeReachesTheMetadata) {
    const TimecodeCase& c = GetParam();
    Recording recording;
    recording.path = TestFile(std::string("clip.") + c.extension);
    if (c.withTimecode) recording.timecode = [](int call) { return call == 0 ? "01:02:03:04" : "05:06:07:08"; };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    // Makes sure that later images, carrying the second timecode, were really sent; with a single
    // image the test would prove nothing.
    ASSERT_GT(result.images, 10);

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    ExpectRecordedVideo(info.streams.at(0), 640, 480, 30);
    const std::vector<std::string> values = MetadataValues(recording.path, "timecode");
    if (!c.withTimecode) {
        EXPECT_TRUE(values.empty());
        return;
    }
    // Matroska keeps it as a tag of the file; MP4 in a timecode track and on the video.
    ASSERT_FALSE(values.empty());
    // This loop would pass on an empty list, which is why the list is asserted to be non-empty
    // first.
    for (const std::string& value : values) EXPECT_EQ(value, "01:02:03:04");
}

// The extension alone would name two cases "mkv", and gtest refuses duplicates; the suffix gives
// mkvWithTimecode, mp4WithTimecode and mkvWithoutTimecode.
INSTANTIATE_TEST_SUITE_P(Containers, TimecodeTest,
                         ::testing::Values(TimecodeCase{"mkv", true}, TimecodeCase{"mp4", true},
                                           TimecodeCase{"mkv", false}),
                         [](const auto& info) {
                             return std::string(info.param.extension) +
                                    (info.param.withTimecode ? "WithTimecode" : "WithoutTimecode");
                         });

// Both takes run in the same process and in this order, with the same expectations for each.
TEST(HostProtocol, StopTwiceEndsTheRecordingAsOnce) {
    // The recording after it shows that the second Stop left nothing behind.
    const struct {
        const char* name;
        int stopCalls;
    } takes[] = {{"twice.mkv", 2}, {"after.mkv", 1}};
    for (const auto& take : takes) {
        SCOPED_TRACE(take.name);
        Recording recording;
        recording.path = TestFile(take.name);
        recording.stopCalls = take.stopCalls;
        const RecordResult result = RecordFor(recording);
        ASSERT_TRUE(result.initOk) << result.log;
        ASSERT_TRUE(result.done) << result.log;
        EXPECT_EQ(Occurrences(result.log, kAllDone), 1u);
        EXPECT_EQ(Occurrences(result.log, "write trailer...\n"), 1u);
        EXPECT_EQ(Occurrences(result.log, kWaitingAfterStop), 0u) << "the next recording must not start stopped";

        const MediaInfo info = ReadMedia(recording.path);
        ASSERT_TRUE(info.opened);
        ExpectRecordedVideo(info.streams.at(0), 640, 480, 30);
        ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 30);
    }
}

// Switches the callback off from inside the recording loop, lets the recording run on for a
// second, then compares the calls received with the packets written.
TEST(HostProtocol, NullCallbackMidRecordingStopsTheCalls) {
    constexpr size_t kCallsBeforeOff = 10;
    // The log is static, so calls left from earlier use would upset the counts and indexes below.
    TimestampLog::Clear();
    size_t callsAtOff = 0;
    double offAt = -1;
    Recording recording;
    recording.path = TestFile("clip.mkv");
    recording.width = 320;
    recording.height = 240;
    recording.fps = 60;
    recording.seconds = 10;  // a bound; the recording ends a second after the switch
    recording.beforeFirstImage = [] { SetTimeStampCallback(TimestampLog::Callback); };
    recording.whileRecording = [&](double seconds, const std::string&) {
        // The negative offAt marks that the switch is still to come, so it happens once, at the
        // first poll that finds ten calls or more.
        if (offAt < 0 && TimestampLog::Count() >= kCallsBeforeOff) {
            SetTimeStampCallback(nullptr);
            // Counted after the switch, so calls that came in between the check above and the
            // switch are included.
            callsAtOff = TimestampLog::Count();
            offAt = seconds;
        }
        // True keeps the recording going. With the switch at 0.4 s it goes on until 1.4 s; if no
        // callback ever comes, the ten-second bound ends it and offAt stays negative.
        return offAt < 0 || seconds < offAt + 1.0;
    };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_GE(offAt, 0) << "no callbacks came";

    const auto calls = TimestampLog::Calls();
    // A call already under way when the pointer changed may still finish.
    EXPECT_LE(calls.size(), callsAtOff + 1);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, static_cast<int32_t>(i));
        // The time is computed from the index, in whole milliseconds, so rounding doesn't add up:
        // at 60 fps frames 1, 2 and 3 give 16, 33 and 50.
        EXPECT_EQ(calls[i].second, static_cast<int64_t>(i) * 1000 / 60);
    }
    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    // A second at 60 fps went by after the switch: far more packets than calls.
    EXPECT_GT(info.streams.at(0).packets, static_cast<int64_t>(calls.size()) + 30);
}

}  // namespace
