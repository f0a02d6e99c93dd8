// Hosts that call out of order and outputs that fail: the recorder must refuse or
// recover, report IsDone, keep what it wrote readable and record again afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

constexpr const char* kNotPrepared = "SendImg: no recording is prepared; call Init first\n";
constexpr const char* kStillRunning = "Init: a recording is still running; call Stop and wait for IsDone first\n";
constexpr const char* kMuxError = "Error muxing packet\n";
constexpr double kMatchDb = 30;

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

double FramePsnr(const RgbFrame& frame, const std::vector<uint8_t>& expected) {
    if (frame.rgb.size() != expected.size()) return 0;
    return Psnr(frame.rgb.data(), expected.data(), expected.size());
}

// A short valid recording after whatever went before: the recorder is usable again.
void ExpectRecordsAgain(const std::string& name) {
    SCOPED_TRACE("the next recording");
    const std::vector<uint8_t> image = BlockImage(640, 480, 4, 99);
    Recording recording;
    recording.path = TestFile(name);
    recording.image = [&](int) { return image.data(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    EXPECT_EQ(result.log.rfind("Record: No Audio\n", 0), 0u) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << "nothing of a failure before is left";
    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    ExpectRecordedVideo(info.streams.at(0), 640, 480, 30);
    ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 30);
    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(FramePsnr(frames[0], ExpectedWindow(image, 640, 4, 0, 0, 640, 480, 0)), kMatchDb);
}

TEST(FailureRecovery, StopBeforeTheFirstImageEndsThePreparedRecording) {
    const std::string path = TestFile("never.mkv");
    {
        StdoutCapture quiet;
        ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, "", false));
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "Init opens the output";

    const std::string log = CaptureStdout([] { Stop(); });
    EXPECT_EQ(log, "All done!\n");
    // A host polls IsDone after Stop; it must not wait for a recording that never began.
    EXPECT_TRUE(WaitUntilDone(std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the empty output is removed";

    // Images now belong to no recording: refused, nothing started, nothing written.
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    EXPECT_EQ(CaptureStdout([&] { SendImg(image.data()); }), kNotPrepared);
    EXPECT_TRUE(IsDone());
    EXPECT_FALSE(std::filesystem::exists(path));

    ExpectRecordsAgain("next.mkv");
}

struct EarlyImageCase {
    const char* name;
    bool failedInitFirst;  // an Init that failed at its last step (opening the output)
    bool withTimecode;
};

class EarlyImageTest : public ::testing::TestWithParam<EarlyImageCase> {};

TEST_P(EarlyImageTest, ImageWithoutAPreparedRecordingIsRefusedAndChangesNothing) {
    const EarlyImageCase& c = GetParam();
    if (c.failedInitFirst) {
        const std::string unwritable = TestFile("no-such-dir/clip.mkv");
        StdoutCapture quiet;
        ASSERT_FALSE(Init(unwritable.c_str(), 640, 480, 4, 0, 30, "", false));
    }
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    for (int i = 0; i < 3; ++i) {
        const std::string log = CaptureStdout([&] {
            if (c.withTimecode)
                SendImgWithTimeCode(image.data(), "01:00:00:00");
            else
                SendImg(image.data());
        });
        // Once, not once a call: a host looping on the mistake is not flooded.
        EXPECT_EQ(log, i == 0 ? kNotPrepared : "") << "call " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(IsDone()) << "no recording prepared or running";
    Stop();  // a host's Stop to go with its images: there is nothing to end
    EXPECT_TRUE(IsDone()) << "a host's Stop(); while (!IsDone()) must not hang";

    ExpectRecordsAgain("later.mkv");
}

INSTANTIATE_TEST_SUITE_P(Hosts, EarlyImageTest,
                         ::testing::Values(EarlyImageCase{"SendImgBeforeAnyInit", false, false},
                                           EarlyImageCase{"SendImgWithTimeCodeBeforeAnyInit", false, true},
                                           EarlyImageCase{"SendImgAfterAFailedInit", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FailureRecovery, InitWhileRecordingOrStoppingIsRefusedAndTheRecordingFinishes) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4, 5);
    const std::string intruder = TestFile("intruder.mp4");
    // Different size, pixel format, orientation and rate: any of them taken over
    // would show in the running recording.
    auto intrude = [&](bool* ok) {
        return CaptureStdout([&] { *ok = Init(intruder.c_str(), 1366, 768, 3, 2, 25, "", false); });
    };
    bool duringOk = true, stoppingOk = true;
    std::string during, stopping;
    Recording recording;
    recording.path = TestFile("running.mkv");
    recording.image = [&](int) { return image.data(); };
    recording.seconds = 1.5;
    recording.whileRecording = [&](double seconds, const std::string&) {
        if (seconds >= 0.5 && during.empty()) during = intrude(&duringOk);
        return true;
    };
    recording.afterStop = [&] { stopping = intrude(&stoppingOk); };
    const RecordResult result = RecordFor(recording);

    EXPECT_FALSE(duringOk);
    EXPECT_EQ(during, kStillRunning);
    EXPECT_FALSE(stoppingOk);
    // The ending recording's own lines ("flush video", ...) may fall into the capture:
    // the refusal is there once, whatever surrounds it.
    const size_t refusal = stopping.find(kStillRunning);
    EXPECT_NE(refusal, std::string::npos) << stopping;
    EXPECT_EQ(stopping.find(kStillRunning, refusal + 1), std::string::npos) << stopping;
    EXPECT_EQ(stopping.find("Init"), refusal) << stopping;
    EXPECT_FALSE(std::filesystem::exists(intruder));

    ASSERT_TRUE(result.done) << result.log;
    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    ExpectRecordedVideo(info.streams.at(0), 640, 480, 30);
    ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 30);
    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 1000);
    ASSERT_FALSE(frames.empty());
    const auto expected = ExpectedWindow(image, 640, 4, 0, 0, 640, 480, 0);
    EXPECT_GT(FramePsnr(frames.front(), expected), kMatchDb);
    EXPECT_GT(FramePsnr(frames.back(), expected), kMatchDb);

    ExpectRecordsAgain("after.mkv");
}

struct FailedInitCase {
    const char* name;
    const char* file;
    int width, height, flag;
    const char* micName;
};

class FailedInitTest : public ::testing::TestWithParam<FailedInitCase> {};

TEST_P(FailedInitTest, NextInitRecordsWithItsOwnSettings) {
    const FailedInitCase& c = GetParam();
    const std::string failed = TestFile(c.file);
    {
        StdoutCapture quiet;
        ASSERT_FALSE(Init(failed.c_str(), c.width, c.height, 4, c.flag, 60, c.micName, false));
    }
    // 1366 x 768 RGB24, upside down, 12 fps: none of it like the failed attempt.
    const std::vector<uint8_t> image = BlockImage(1366, 768, 3, 3);
    Recording recording;
    recording.path = TestFile("good.mkv");
    recording.width = 1366;
    recording.height = 768;
    recording.bytesPerPixel = 3;
    recording.flag = 2;
    recording.fps = 12;
    recording.image = [&](int) { return image.data(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    EXPECT_EQ(result.log.rfind("Record: No Audio\n", 0), 0u) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 2u);
    ExpectRecordedVideo(info.streams[0], 1280, 720, 12);
    ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 12);
    EXPECT_GT(info.streams[1].packets, 0) << "the silent track goes on with the picture";
    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(FramePsnr(frames[0], ExpectedWindow(image, 1366, 3, 43, 24, 1280, 720, 2)), kMatchDb);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedInitTest,
    ::testing::Values(FailedInitCase{"UnknownExtension", "clip.nosuchformat", 640, 480, 0, ""},
                      FailedInitCase{"OutputCannotBeOpened", "no-such-dir/clip.mkv", 640, 480, 0, ""},
                      FailedInitCase{"FlagUnsupported", "clip.mkv", 640, 480, 7, ""},
                      FailedInitCase{"ImageTooSmall", "clip.mkv", 300, 200, 0, ""},
                      FailedInitCase{"MicrophoneUnavailable", "clip.mkv", 640, 480, 0, "no-such-microphone"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lowers this process's file size limit so that writes beyond it fail (EFBIG) instead
// of raising SIGXFSZ; restores both on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    bool Active() const { return active_; }
    void Lift() {
        if (!active_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedHandler_);
        active_ = false;
    }

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
    bool active_ = false;
};

struct WriteFailureCase {
    const char* name;
    bool overTcp;  // the peer closes its socket early; otherwise a file hits a size limit
    int32_t statusAtFailure;  // what GetRecordingStatus tells the host at the failure
    int32_t status;           // and after IsDone
};

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, MuxErrorStillEndsWithIsDoneAndAReadablePrefix) {
    // Room for the header and the first frames, far less than the recording makes.
    constexpr size_t kOutputBytes = 64 * 1024;
    // After the failure the host goes on for longer than the video queue's one second,
    // so a sampler left waiting for room would show.
    constexpr double kRecordAfterFailure = 1.5;
    const WriteFailureCase& c = GetParam();

    std::vector<std::vector<uint8_t>> images;
    for (uint32_t seed = 0; seed < 8; ++seed) images.push_back(BlockImage(320, 240, 4, seed));
    std::unique_ptr<TcpSink> sink;
    std::unique_ptr<FileSizeLimit> limit;
    // MPEG-TS: a stream cut anywhere still reads up to the cut.
    const std::string file = TestFile("cut.ts");
    Recording recording;
    if (c.overTcp) {
        sink = std::make_unique<TcpSink>(kOutputBytes);
        ASSERT_GT(sink->Port(), 0);
        recording.path = sink->Url("cut.ts");
    } else {
        recording.path = file;
        limit = std::make_unique<FileSizeLimit>(kOutputBytes);
        ASSERT_TRUE(limit->Active());
    }
    recording.width = 320;
    recording.height = 240;
    recording.image = [&](int call) { return images[static_cast<size_t>(call) % images.size()].data(); };
    // A bound. While the audio stream stays empty the muxer's interleaving holds the
    // video packets back for up to ten seconds, so the first write, and its failure,
    // comes only then.
    recording.seconds = 40;
    double failedAt = -1;
    int32_t statusAtFailure = -1;
    recording.whileRecording = [&](double seconds, const std::string& log) {
        if (failedAt < 0 && Contains(log, kMuxError)) failedAt = seconds;
        // What the host reads while it still sends images after the failure (the
        // failure path notes it right after the message).
        if (failedAt >= 0) statusAtFailure = GetRecordingStatus();
        return failedAt < 0 || seconds < failedAt + kRecordAfterFailure;
    };
    const RecordResult result = RecordFor(recording);
    if (limit) limit->Lift();
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_GE(failedAt, 0) << "writing never failed:\n" << result.log;
    EXPECT_TRUE(result.done) << "IsDone after a failed recording:\n" << result.log;
    EXPECT_TRUE(Contains(result.log, "All done!\n")) << result.log;
    EXPECT_EQ(result.log.find(kMuxError), result.log.rfind(kMuxError)) << "nothing is written after the failure";
    // The host learns of it while it still sends images, and after IsDone.
    // A network output is being reopened at first: the recording still runs.
    EXPECT_EQ(statusAtFailure, c.statusAtFailure);
    EXPECT_EQ(GetRecordingStatus(), c.status);
    if (c.overTcp) {
        ASSERT_TRUE(WriteFile(file, sink->Finish()));
    }

    // What reached the output before the failure: the first frames, decodable.
    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened);
    ASSERT_FALSE(info.streams.empty());
    EXPECT_EQ(info.streams[0].codec, "h264");
    EXPECT_GT(info.streams[0].packets, 0);
    const std::vector<RgbFrame> frames = DecodeVideo(file, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(FramePsnr(frames[0], ExpectedWindow(images[0], 320, 4, 0, 0, 320, 240, 0)), kMatchDb);

    if (!result.done) return;
    ExpectRecordsAgain("again.mkv");
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriteFailureTest,
                         ::testing::Values(WriteFailureCase{"FileSizeLimitReached", false, SORVANE_STATUS_OUTPUT_FAILED,
                                                            SORVANE_STATUS_OUTPUT_FAILED},
                                           WriteFailureCase{"TcpPeerClosesEarly", true, SORVANE_STATUS_RUNNING,
                                                            SORVANE_STATUS_OUTPUT_LOST}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
