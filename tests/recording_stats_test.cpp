// GetRecordingStats as a host reads it: the final figures of a recording against the
// file read back, the size handshake of older callers, figures read while recording
// from another thread, an encoder starved of processors, and a network output lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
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

SorvaneStats ReadStats() {
    SorvaneStats stats;
    std::memset(&stats, 0xEE, sizeof stats);
    stats.size = sizeof stats;
    EXPECT_TRUE(GetRecordingStats(&stats));
    EXPECT_EQ(stats.size, static_cast<int64_t>(sizeof stats));
    return stats;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Pictures that differ call by call, so every frame costs the encoder work.
ImageSource ChangingImages(std::vector<std::vector<uint8_t>>& images, int width, int height) {
    for (uint32_t seed = 1; seed <= 6; ++seed) images.push_back(BlockImage(width, height, 4, seed, 8));
    return [&images](int call) { return images[call % images.size()].data(); };
}

// What a finished local recording's figures must match in its file.
void ExpectFiguresOfFile(const SorvaneStats& stats, const RecordResult& result, const std::string& path) {
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened) << path;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(stats.imagesReceived, result.images);
    EXPECT_EQ(stats.framesEncoded, video->packets);
    EXPECT_EQ(stats.outputs[0].framesWritten, video->packets);
    EXPECT_EQ(stats.framesDroppedOutput, 0);
    const auto size = static_cast<double>(std::filesystem::file_size(path));
    EXPECT_NEAR(static_cast<double>(stats.bytesWritten), size, size * 0.01) << path;
    EXPECT_EQ(stats.bytesWritten, stats.outputs[0].bytesWritten);
    EXPECT_GT(stats.bitRate, 0);
    EXPECT_EQ(stats.encoderQueueMs, 0) << "nothing waits once the recording is over";
    EXPECT_GT(stats.freeBytes, 0);
    EXPECT_EQ(stats.reconnects, 0);
    EXPECT_EQ(stats.reconnecting, 0);
    EXPECT_EQ(stats.status, SORVANE_STATUS_COMPLETE);
    EXPECT_EQ(stats.outputCount, 1);
    EXPECT_EQ(stats.outputs[0].present, 1);
    EXPECT_EQ(stats.outputs[0].status, SORVANE_STATUS_COMPLETE);
    EXPECT_EQ(stats.outputs[0].lost, 0);
    for (int i = 1; i < SORVANE_STATS_OUTPUTS; ++i) {
        EXPECT_EQ(stats.outputs[i].present, 0) << i;
        EXPECT_EQ(stats.outputs[i].status, SORVANE_STATUS_NONE) << i;
    }
    for (const SorvaneSourceStats& source : stats.sources) {
        EXPECT_EQ(source.present, 0);
        EXPECT_EQ(source.firstSoundDelayMs, -1);
        EXPECT_EQ(source.silenceFilledMs, 0);
    }
}

struct FileCase {
    const char* name;
    int fps;
};

class FinishedRecordingTest : public ::testing::TestWithParam<FileCase> {};

// Matroska rewrites its header and index at the end, MP4 its fragments' index, TS
// writes as it goes: the bytes are the file's either way.
TEST_P(FinishedRecordingTest, FiguresMatchTheFileReadBack) {
    const FileCase& c = GetParam();
    std::vector<std::vector<uint8_t>> images;
    Recording recording;
    recording.path = TestFile(std::string("stats-") + c.name);
    recording.fps = c.fps;
    recording.seconds = 3;
    recording.image = ChangingImages(images, recording.width, recording.height);
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const SorvaneStats stats = ReadStats();
    ExpectFiguresOfFile(stats, result, recording.path);
    EXPECT_EQ(Count(result.log, "The encoder is overloaded"), 0u) << result.log;
    // The same figures until the next Init, however often they are read.
    const SorvaneStats again = ReadStats();
    EXPECT_EQ(std::memcmp(&stats, &again, sizeof stats), 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, FinishedRecordingTest,
                         ::testing::Values(FileCase{"clip.mkv", 30}, FileCase{"clip.mp4", 25},
                                           FileCase{"clip.ts", 30}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             return name.substr(name.find('.') + 1);
                         });

// The layout the bindings copy: 64-bit fields in the header's order, no padding, the
// same for every compiler.
TEST(StatsLayout, IsSixtyFourBitFieldsInTheHeadersOrder) {
    EXPECT_EQ(offsetof(SorvaneStats, size), 0u);
    EXPECT_EQ(offsetof(SorvaneStats, imagesReceived), 8u);
    EXPECT_EQ(offsetof(SorvaneStats, framesEncoded), 16u);
    EXPECT_EQ(offsetof(SorvaneStats, framesDroppedEncoder), 24u);
    EXPECT_EQ(offsetof(SorvaneStats, framesDroppedOutput), 32u);
    EXPECT_EQ(offsetof(SorvaneStats, bytesWritten), 40u);
    EXPECT_EQ(offsetof(SorvaneStats, sources), 13 * 8u);
    EXPECT_EQ(offsetof(SorvaneStats, outputs), 13 * 8u + SORVANE_STATS_SOURCES * sizeof(SorvaneSourceStats));
    EXPECT_EQ(sizeof(SorvaneSourceStats), 3 * 8u);
    EXPECT_EQ(sizeof(SorvaneOutputStats), 9 * 8u);
    EXPECT_EQ(sizeof(SorvaneStats), 464u) << "the C# and Python bindings hold this size";
}

// A FIFO is written through the output's writer thread: its bytes are what the
// reader got, to the byte.
TEST(FifoOutput, BytesAreWhatTheReaderGot) {
    const std::string path = TestFile("stats-fifo.ts");
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    std::atomic<int64_t> got{0};
    std::thread reader([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got += n;
        close(fd);
    });
    Recording recording;
    recording.path = path;
    recording.seconds = 2;
    const RecordResult result = RecordFor(recording);
    reader.join();
    std::filesystem::remove(path);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const SorvaneStats stats = ReadStats();
    EXPECT_EQ(stats.status, SORVANE_STATUS_COMPLETE) << result.log;
    EXPECT_GT(got.load(), 0);
    EXPECT_EQ(stats.bytesWritten, got.load());
    EXPECT_EQ(stats.framesEncoded, stats.outputs[0].framesWritten);
}

// An older caller knows fewer fields: only the whole fields within its size are
// written, and its memory past them is left alone.
TEST(StatsSizeHandshake, FillsOnlyTheFieldsTheCallerKnows) {
    constexpr uint8_t kUntouched = 0xA5;
    struct Case {
        int64_t size;
        int64_t filled;  // what the call writes and reports back
    };
    const Case cases[] = {
        {48, 48},                                                        // the first six fields
        {53, 48},                                                        // a part of a field is not filled
        {static_cast<int64_t>(sizeof(SorvaneStats)), sizeof(SorvaneStats)},
        {static_cast<int64_t>(sizeof(SorvaneStats)) + 24, sizeof(SorvaneStats)},  // a newer caller
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(sizeof(SorvaneStats) + 64, kUntouched);
        std::memcpy(buffer.data(), &c.size, sizeof c.size);
        ASSERT_TRUE(GetRecordingStats(reinterpret_cast<SorvaneStats*>(buffer.data()))) << c.size;
        int64_t reported = 0;
        std::memcpy(&reported, buffer.data(), sizeof reported);
        EXPECT_EQ(reported, c.filled) << c.size;
        // No recording runs: the fields written are those of a whole read.
        const SorvaneStats whole = ReadStats();
        EXPECT_EQ(std::memcmp(buffer.data() + 8, reinterpret_cast<const uint8_t*>(&whole) + 8, c.filled - 8), 0)
            << c.size;
        for (size_t i = static_cast<size_t>(c.filled); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " written for size " << c.size;
    }
}

TEST(StatsSizeHandshake, RefusesNullAndTooSmallAndSaysSoOnce) {
    // An Init resets what has been said, as for the other misuse messages.
    Init(TestFile("stats-refused/").c_str(), 640, 480, 4, 0, 30, "", false);
    SorvaneStats stats;
    std::memset(&stats, 0x5A, sizeof stats);
    const std::string log = CaptureStdout([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(GetRecordingStats(nullptr));
            stats.size = 40;
            EXPECT_FALSE(GetRecordingStats(&stats));
            stats.size = -1;
            EXPECT_FALSE(GetRecordingStats(&stats));
        }
    });
    EXPECT_EQ(Count(log, "GetRecordingStats: stats is null\n"), 1u) << log;
    EXPECT_EQ(Count(log, "GetRecordingStats: stats->size is 40; set it to sizeof(SorvaneStats) (at least 48)\n"), 1u)
        << log;
    EXPECT_EQ(Count(log, "GetRecordingStats:"), 2u) << log;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&stats);
    for (size_t i = sizeof stats.size; i < sizeof stats; ++i) ASSERT_EQ(bytes[i], 0x5A) << "byte " << i;
}

// Read while recording, from a thread of the host's other than the one sending:
// counts only grow, the status says running, and the next Init starts from nothing.
TEST(StatsWhileRecording, GrowFromAnotherThreadAndStartAfreshAtInit) {
    std::atomic<bool> recording{true};
    std::atomic<int> reads{0}, shrank{0};
    std::atomic<int64_t> runningSeen{0};
    std::thread reader([&] {
        SorvaneStats last{};
        while (recording) {
            SorvaneStats now;
            now.size = sizeof now;
            if (!GetRecordingStats(&now)) continue;
            ++reads;
            if (now.imagesReceived < last.imagesReceived || now.framesEncoded < last.framesEncoded ||
                now.bytesWritten < last.bytesWritten)
                ++shrank;
            if (now.status == SORVANE_STATUS_RUNNING && now.framesEncoded > 0) ++runningSeen;
            last = now;
            std::this_thread::yield();
        }
    });
    Recording first;
    first.path = TestFile("stats-running.mkv");
    first.seconds = 3;
    const RecordResult result = RecordFor(first);
    recording = false;
    reader.join();
    ASSERT_TRUE(result.initOk && result.done) << result.log;
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(shrank.load(), 0);
    EXPECT_GT(runningSeen.load(), 0) << "never saw frames encoded while running";
    EXPECT_EQ(ReadStats().imagesReceived, result.images);

    ASSERT_TRUE(Init(TestFile("stats-next.mkv").c_str(), 640, 480, 4, 0, 30, "", false));
    const SorvaneStats fresh = ReadStats();
    EXPECT_EQ(fresh.imagesReceived, 0);
    EXPECT_EQ(fresh.framesEncoded, 0);
    EXPECT_EQ(fresh.bytesWritten, 0);
    EXPECT_EQ(fresh.status, SORVANE_STATUS_RUNNING);
    EXPECT_EQ(fresh.outputCount, 1);
    Stop();
    EXPECT_TRUE(WaitUntilDone());
    EXPECT_EQ(ReadStats().status, SORVANE_STATUS_NOTHING_RECORDED);
}

// Restricts the calling thread, and so every thread it starts, to one processor.
class OneProcessor {
public:
    OneProcessor() {
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        ok_ = ok_ && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// 1080p60 of changing pictures on one processor: the encoder falls behind, the sampler
// drops slots, the host is told once, and the file still holds every frame encoded.
TEST(StarvedEncoder, DropsFramesAndSaysItIsOverloaded) {
    std::vector<std::vector<uint8_t>> images;
    Recording recording;
    recording.path = TestFile("stats-starved.mkv");
    recording.width = 1920;
    recording.height = 1080;
    recording.fps = 60;
    // The queue of one second fills within two: drops follow, and the drain stays short.
    recording.seconds = 4;
    recording.image = ChangingImages(images, recording.width, recording.height);
    RecordResult result;
    {
        const OneProcessor one;
        ASSERT_TRUE(one.ok());
        result = RecordFor(recording);
    }
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const SorvaneStats stats = ReadStats();
    EXPECT_GT(stats.framesDroppedEncoder, 0);
    EXPECT_EQ(Count(result.log, "The encoder is overloaded: "), 1u) << result.log;
    EXPECT_NE(result.log.find("lower the resolution or the frame rate\n"), std::string::npos) << result.log;
    const MediaInfo info = ReadMedia(recording.path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(stats.framesEncoded, video->packets);
}

// A TCP peer that goes away for good: the output is being reconnected while the
// recording goes on, what is encoded meanwhile is counted as dropped, and at the end
// the output is the lost one.
TEST(LostOutput, IsCountedAndNamedByItsFigures) {
    TcpSink sink(64 * 1024);
    ASSERT_GT(sink.Port(), 0);
    std::vector<std::vector<uint8_t>> images;
    Recording recording;
    recording.path = sink.Url("stream.mkv");
    recording.seconds = 15;
    recording.image = ChangingImages(images, recording.width, recording.height);
    bool sawReconnecting = false;
    int afterLoss = 0;
    SorvaneStats during{};
    recording.whileRecording = [&](double, const std::string&) {
        SorvaneStats now;
        now.size = sizeof now;
        GetRecordingStats(&now);
        if (now.reconnecting && !sawReconnecting) {
            sawReconnecting = true;
            during = now;
        }
        // A second's images more while it is away.
        return !sawReconnecting || ++afterLoss < 100;
    };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const std::vector<uint8_t> received = sink.Finish();
    ASSERT_TRUE(sawReconnecting) << result.log;
    EXPECT_EQ(during.outputs[0].status, SORVANE_STATUS_OUTPUT_LOST);
    EXPECT_EQ(during.outputs[0].lost, 1);
    EXPECT_EQ(during.bitRate, 0);
    EXPECT_EQ(during.freeBytes, -1);

    const SorvaneStats stats = ReadStats();
    EXPECT_EQ(stats.status, SORVANE_STATUS_OUTPUT_LOST) << result.log;
    EXPECT_EQ(stats.outputs[0].status, SORVANE_STATUS_OUTPUT_LOST);
    EXPECT_EQ(stats.outputs[0].lost, 1);
    EXPECT_EQ(stats.reconnecting, 0);
    EXPECT_EQ(stats.reconnects, 0) << "the peer never took a connection again";
    EXPECT_GT(stats.framesDroppedOutput, 0);
    EXPECT_EQ(stats.framesEncoded, stats.outputs[0].framesWritten + stats.framesDroppedOutput);
    EXPECT_GE(stats.bytesWritten, static_cast<int64_t>(received.size()));
    EXPECT_EQ(stats.freeBytes, -1);
}

}  // namespace
