// Recordings that outlive their host: a recording process killed with SIGKILL leaves
// a file that FFmpeg, ffprobe and GStreamer read up to about a second before the
// kill, in every file container and with a still picture as with a moving one; and
// a recording that is stopped ends as a whole, seekable file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/media_reader.h"
#include "support/test_paths.h"

extern char** environ;

namespace {

using namespace sorvane_test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFps = 30;  // crash_recorder's rate

struct RunResult {
    int status = -1;  // the wait status
    std::string out;
};

// A command's standard output and error, and its exit status. A reader that hangs
// (GStreamer on an empty file waits for a type forever) is ended after a minute.
RunResult Run(const std::string& command) {
    RunResult r;
    FILE* pipe = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    r.status = pclose(pipe);
    return r;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// crash_recorder writing `path`, with its report read on a pipe.
class Recorder {
public:
    // splitSeconds > 0: the recording is split into files of that length.
    Recorder(const std::string& path, bool still, double seconds, int splitSeconds = 0) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        readFd_ = fds[0];
        const std::string log = path + ".log";
        std::vector<std::string> args = {SORVANE_CRASH_RECORDER, path, still ? "still" : "moving",
                                         std::to_string(seconds), "3"};
        if (splitSeconds > 0) args.push_back(std::to_string(splitSeconds));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&files, fds[1], 3);
        posix_spawn_file_actions_addclose(&files, fds[0]);
        const int spawned = posix_spawn(&pid_, SORVANE_CRASH_RECORDER, &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        close(fds[1]);
        EXPECT_EQ(spawned, 0) << "cannot run " << SORVANE_CRASH_RECORDER;
        if (spawned != 0) pid_ = -1;
    }
    ~Recorder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (readFd_ >= 0) close(readFd_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Reads the report until `until`, or its end; false when it ended.
    bool ReadUntil(Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{readFd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[1024];
            const ssize_t n = read(readFd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line_ += buffer[i];
                    continue;
                }
                if (line_ == "start") started_ = Clock::now();
                else if (!line_.empty()) delivered_.push_back(std::stoll(line_));
                line_.clear();
            }
        }
    }
    // Waits for the first image; false when the recorder ended before it.
    bool WaitForStart(Clock::time_point deadline) {
        while (!started_ && Clock::now() < deadline)
            if (!ReadUntil(std::min(deadline, Clock::now() + 100ms))) break;
        return started_.has_value();
    }
    Clock::time_point started() const { return *started_; }

    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit code once it ended within the bound, else -1.
    int Wait(Clock::time_point deadline) {
        while (ReadUntil(deadline)) {
            if (Clock::now() >= deadline) return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The latest frame time (ms) reported as delivered; -1 before any.
    int64_t LatestDelivered() const {
        int64_t latest = -1;
        for (const int64_t ms : delivered_) latest = std::max(latest, ms);
        return latest;
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string line_;
    std::optional<Clock::time_point> started_;
    std::vector<int64_t> delivered_;
};

// The pictures ffprobe decodes of the video stream; -1 when it fails.
int64_t FfprobeFrames(const std::string& path) {
    const RunResult r = Run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                            "-of csv=p=0 " + Quoted(path));
    if (r.status != 0) return -1;
    // The count is the last line: a frame cut by the kill may be reported before it.
    const size_t end = r.out.find_last_not_of("\n");
    if (end == std::string::npos) return 0;
    const size_t start = r.out.find_last_of('\n', end);
    return std::atoll(r.out.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The pictures GStreamer decodes, each one buffer reaching the sink; -1 when its
// pipeline fails.
int64_t GstreamerFrames(const std::string& path) {
    const RunResult r = Run("gst-launch-1.0 -v filesrc location=" + Quoted(path) +
                            " ! decodebin ! video/x-raw ! fakesink name=frames sync=false silent=false");
    if (r.status != 0) return -1;
    int64_t frames = 0;
    for (size_t at = 0; (at = r.out.find("frames: last-message = chain", at)) != std::string::npos; ++at) ++frames;
    return frames;
}

// The duration gst-discoverer-1.0 reports, in seconds; -1 when it fails.
double DiscovererSeconds(const std::string& path) {
    const RunResult r = Run("gst-discoverer-1.0 " + Quoted(path));
    const size_t at = r.out.find("Duration: ");
    if (r.status != 0 || at == std::string::npos) return -1;
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(r.out.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

double FfprobeSeconds(const std::string& path) {
    const RunResult r = Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quoted(path));
    if (r.status != 0) return -1;
    return std::atof(r.out.c_str());
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

struct SeekResult {
    double duration = -1;  // the container's, in seconds
    double landed = -1;    // the first video packet after the seek, in seconds
    bool keyframe = false;
};

// Seeks to `target` seconds, back to the keyframe before it, and reads what comes next.
SeekResult SeekVideo(const std::string& path, double target) {
    SeekResult result;
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return result;
    std::unique_ptr<AVFormatContext, InputCloser> input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return result;
    if (input->duration != AV_NOPTS_VALUE) result.duration = input->duration / double(AV_TIME_BASE);
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return result;
    const AVStream* stream = input->streams[video];
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    const int64_t ts = start + av_rescale_q(static_cast<int64_t>(target * 1000), AVRational{1, 1000}, stream->time_base);
    if (av_seek_frame(input.get(), video, ts, AVSEEK_FLAG_BACKWARD) < 0) return result;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
        if (packet->stream_index == video) {
            result.landed = (packet->pts - start) * av_q2d(stream->time_base);
            result.keyframe = packet->flags & AV_PKT_FLAG_KEY;
            break;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return result;
}

// The first video packet of a file: whether it is a keyframe; false when none is read.
bool FirstVideoPacketIsKey(const std::string& path) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputCloser> input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* packet = av_packet_alloc();
    bool key = false;
    while (video >= 0 && av_read_frame(input.get(), packet) >= 0) {
        const bool found = packet->stream_index == video;
        if (found) key = packet->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(packet);
        if (found) break;
    }
    av_packet_free(&packet);
    return key;
}

// An HLS recording killed at 8 s: the segments are cut every 2 s, each at a keyframe
// forced there, so those on disk cover all but the open one: at least 5 s.
TEST(KilledHlsTest, LeavesTwoSecondSegmentsEachFromAKeyframe) {
    const std::string dir = TestFile("hls-killed");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Recorder recorder(dir + "/live.m3u8", false, 9);
    ASSERT_TRUE(recorder.WaitForStart(Clock::now() + 20s)) << "the recorder did not start";
    ASSERT_TRUE(recorder.ReadUntil(recorder.started() + 8s)) << "the recorder ended before the kill";
    recorder.Kill();

    std::vector<std::string> segments;
    for (int n = 0; std::filesystem::exists(dir + "/live" + std::to_string(n) + ".ts"); ++n)
        segments.push_back(dir + "/live" + std::to_string(n) + ".ts");
    ASSERT_GE(segments.size(), 3u) << "too few segments on disk";
    double covered = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const int64_t frames = static_cast<int64_t>(DecodeVideo(segments[i], 1000).size());
        covered += static_cast<double>(frames) / kFps;
        // The open segment may be cut anywhere by the kill, and be empty.
        if (i + 1 == segments.size() && frames == 0) continue;
        EXPECT_TRUE(FirstVideoPacketIsKey(segments[i])) << segments[i] << " does not start with a keyframe";
        if (i + 1 < segments.size()) {
            EXPECT_EQ(frames, 2 * kFps) << segments[i];
        }
    }
    EXPECT_GE(covered, 5.0);
    // The playlist lists every closed segment.
    const RunResult playlist = ::Run("cat " + Quoted(dir + "/live.m3u8"));
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        EXPECT_NE(playlist.out.find("live" + std::to_string(i) + ".ts"), std::string::npos) << playlist.out;
}

struct CrashCase {
    const char* container;
    bool still;
};

std::string CaseName(const testing::TestParamInfo<CrashCase>& info) {
    return std::string(info.param.container) + (info.param.still ? "_still" : "_moving");
}

class KilledRecordingTest : public testing::TestWithParam<CrashCase> {};

// Killed 8 s into a 9 s recording: all but the last second of what was delivered is
// in the file, at least 5 s of it, and each reader decodes it.
TEST_P(KilledRecordingTest, KeepsWhatWasDeliveredASecondBeforeTheKill) {
    const CrashCase c = GetParam();
    const std::string path = TestFile(std::string("killed.") + c.container);
    Recorder recorder(path, c.still, 9);
    ASSERT_TRUE(recorder.WaitForStart(Clock::now() + 20s)) << "the recorder did not start";
    ASSERT_TRUE(recorder.ReadUntil(recorder.started() + 8s)) << "the recorder ended before the kill";
    recorder.Kill();
    const int64_t deliveredMs = recorder.LatestDelivered();
    ASSERT_GE(deliveredMs, 0) << "nothing was delivered before the kill";
    // Fragments and clusters are cut by the packets' times, each at the first packet
    // past its second: only the last second of what was delivered may be missing, and
    // a frame each for the cut, the reordering of B-frames and a write in flight.
    const int64_t expected = std::max<int64_t>(deliveredMs * kFps / 1000 + 1 - kFps - 3, 5 * kFps);

    const std::vector<RgbFrame> frames = DecodeVideo(path, 100000);
    EXPECT_GE(static_cast<int64_t>(frames.size()), expected) << "FFmpeg decodes too little";
    if (!frames.empty()) {
        EXPECT_EQ(frames.back().width, 640);
        EXPECT_EQ(frames.back().height, 480);
    }
    EXPECT_GE(FfprobeFrames(path), expected) << "ffprobe decodes too little";
    EXPECT_GE(GstreamerFrames(path), expected) << "GStreamer decodes too little";
}

INSTANTIATE_TEST_SUITE_P(Containers, KilledRecordingTest,
                         testing::Values(CrashCase{"mp4", false}, CrashCase{"mp4", true}, CrashCase{"mov", false},
                                         CrashCase{"mov", true}, CrashCase{"mkv", false}, CrashCase{"mkv", true},
                                         CrashCase{"ts", false}, CrashCase{"ts", true}, CrashCase{"flv", false},
                                         CrashCase{"flv", true}),
                         CaseName);

class KilledSplitRecordingTest : public testing::TestWithParam<CrashCase> {};

// Split every 4 s and killed 11 s in: the two closed parts are whole (4 s each, a
// duration in their index, a keyframe first), and the part being written when the
// process died reads up to about a second before the kill, like a single file.
TEST_P(KilledSplitRecordingTest, LeavesTheClosedPartsWholeAndTheOpenOneReadable) {
    const CrashCase c = GetParam();
    const std::string base = TestFile(std::string("killed-split.") + c.container);
    const auto part = [&](int n) { return TestFile("killed-split-00" + std::to_string(n) + "." + c.container); };
    Recorder recorder(base, c.still, 12, 4);
    ASSERT_TRUE(recorder.WaitForStart(Clock::now() + 20s)) << "the recorder did not start";
    ASSERT_TRUE(recorder.ReadUntil(recorder.started() + 11s)) << "the recorder ended before the kill";
    recorder.Kill();
    const int64_t deliveredMs = recorder.LatestDelivered();
    ASSERT_GE(deliveredMs, 9000) << "too little of the third part was delivered at the kill";
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(part(n));
        const std::vector<RgbFrame> frames = DecodeVideo(part(n), 100000);
        EXPECT_EQ(static_cast<int64_t>(frames.size()), 4 * kFps);
        const SeekResult seek = SeekVideo(part(n), 0.0);
        EXPECT_NEAR(seek.duration, 4.0, 0.1) << "a closed part has its length";
        EXPECT_TRUE(seek.keyframe);
        EXPECT_NEAR(seek.landed, 0.0, 0.03);
    }
    EXPECT_FALSE(std::ifstream(part(4)).good());
    // The third part began at 8 s; as for a single file, the last second of what was
    // delivered, and a few frames for the cut, may be missing.
    const int64_t expected = std::max<int64_t>(deliveredMs * kFps / 1000 + 1 - 8 * kFps - kFps - 3, kFps / 2);
    const std::vector<RgbFrame> open = DecodeVideo(part(3), 100000);
    EXPECT_GE(static_cast<int64_t>(open.size()), expected) << "the open part decodes too little";
    EXPECT_GE(FfprobeFrames(part(3)), expected) << "ffprobe decodes too little of the open part";
}

INSTANTIATE_TEST_SUITE_P(Containers, KilledSplitRecordingTest,
                         testing::Values(CrashCase{"mp4", false}, CrashCase{"mkv", false}, CrashCase{"mkv", true}),
                         CaseName);

struct StoppedCase {
    const char* container;
    bool indexed;  // readers seek by its index, to a keyframe; TS is found by bisecting timestamps
    // Without an edit list the container's length counts the silent audio track's AAC
    // priming in front and its last block, which ends up to a block after the picture.
    bool countsPriming;
};

class StoppedRecordingTest : public testing::TestWithParam<StoppedCase> {};

// A 10 s recording stopped as usual: every reader gives the length of what was
// decoded, and a seek to 9 s lands on a keyframe between the one the encoder puts
// at frame 250 (8.33 s) and 9 s: the reader found its place without reading from 0.
TEST_P(StoppedRecordingTest, EndsWholeAndSeekable) {
    const StoppedCase c = GetParam();
    const std::string path = TestFile(std::string("stopped.") + c.container);
    Recorder recorder(path, false, 10);
    ASSERT_EQ(recorder.Wait(Clock::now() + 60s), 0) << "the recording did not end well";

    const int64_t frames = static_cast<int64_t>(DecodeVideo(path, 100000).size());
    ASSERT_GE(frames, 9 * kFps);
    const double seconds = static_cast<double>(frames) / kFps;
    const double frame = 1.0 / kFps;
    const SeekResult seek = SeekVideo(path, 9.0);
    const double bound = frame * 1.01 + (c.countsPriming ? 2 * 1024.0 / 44100 : 0);
    EXPECT_NEAR(seek.duration, seconds, bound) << "the container's duration";
    EXPECT_NEAR(FfprobeSeconds(path), seconds, bound) << "ffprobe's duration";
    EXPECT_NEAR(DiscovererSeconds(path), seconds, bound) << "GStreamer's duration";
    if (c.indexed) {
        EXPECT_TRUE(seek.keyframe);
    }
    EXPECT_GE(seek.landed, 250.0 / kFps - frame / 2) << "the seek fell short of the keyframe at 8.33 s";
    EXPECT_LE(seek.landed, 9.0 + frame / 2) << "the seek went past 9 s";
}

INSTANTIATE_TEST_SUITE_P(Containers, StoppedRecordingTest,
                         testing::Values(StoppedCase{"mp4", true, false}, StoppedCase{"mov", true, false},
                                         StoppedCase{"mkv", true, false}, StoppedCase{"ts", false, true},
                                         StoppedCase{"flv", true, true}),
                         [](const testing::TestParamInfo<StoppedCase>& info) {
                             return std::string(info.param.container);
                         });

}  // namespace
