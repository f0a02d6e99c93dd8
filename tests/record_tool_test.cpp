// sorvane-record run as a user runs it: a subprocess whose exit code, standard error
// and written file are checked, the file by reading it back. No sound server here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/small_disk.h"
#include "support/test_paths.h"

// Runs the recorder as a child process and judges it by its exit code, its two output streams and
// the media file it leaves. Tests prepare PNG images or a NUT clip where one is needed, start the
// child through Tool, and wait for it before reading its captured text, because only then is the
// text complete. Small parsers pull numbers out of the progress text, and these are compared with
// what reading the file back finds. Pictures are checked by decoding the recording and measuring
// how close a frame is to the image it should show. The child inherits the test's environment
// through this variable, which a program has to declare itself.
extern char** environ;

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

// A run that takes longer than this has hung.
constexpr auto kRunBound = 60s;
// The decoded picture matches the image it should show above this (H.264 at the
// encoder's default quality), and a wrong one scores at least the margin lower.
constexpr double kMatchDb = 30;
// Scoring relative to the right picture keeps the test useful on hard images: if the right one
// reaches 34 dB, a wrong one has to stay below 24 dB.
constexpr double kMismatchMarginDb = 10;

// Binary mode keeps the bytes unchanged, which matters when the captured standard output is itself
// a recording. A file that cannot be opened reads as an empty string, so callers see missing
// output and no error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The defaults describe a run that never ended properly. With code at -1, a child that was killed
// or could not be started cannot match the exit codes the tests expect, which are 0, 2, 3 and 4.
struct ToolResult {
    bool exited = false;  // ended by itself, within the bound
    int code = -1;        // its exit code when it exited
    std::string out, err;
};

// sorvane-record with the given arguments, standard output and error in files.
class Tool {
public:
    // Starts the child at once and returns while it is running. The counter gives each run in this
    // process its own pair of capture files, so a test can run the tool several times without one
    // run overwriting the text of another.
    explicit Tool(const std::vector<std::string>& args) {
        static int runs = 0;
        const std::string stem = TestFile("run" + std::to_string(++runs));
        outPath_ = stem + ".stdout";
        errPath_ = stem + ".stderr";
        // The strings are copied because argv needs writable char pointers. The vector must not
        // grow after the pointers are taken, as that could move the strings; the program's own
        // path comes first, as argv[0].
        std::vector<std::string> all = {SORVANE_RECORD_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Files are used and not pipes, so a child that prints a lot, or writes a whole recording
        // to standard output, cannot block on a full pipe while the test only waits for its exit.
        // They can also be read while the child is still running.
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&pid_, SORVANE_RECORD_TOOL, &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(spawned, 0) << "cannot run " << SORVANE_RECORD_TOOL;
        // posix_spawn reports failure by its return value and leaves the pid unspecified, so it is
        // reset here; Wait then skips its loop and the destructor has nothing to kill.
        if (spawned != 0) pid_ = -1;
    }
    // Covers a test that leaves early, for instance on a failed ASSERT before Wait. The child is
    // killed and then reaped, so neither a running recorder nor a zombie stays behind; after Wait
    // pid_ is -1 and nothing happens here.
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would try to kill and reap it.
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    std::string Stderr() const { return ReadText(errPath_); }
    void Signal(int signal) const {
        // The guard matters because kill with a pid of -1 addresses every process the caller may
        // signal, and -1 is the value pid_ has once the child is gone.
        if (pid_ > 0) kill(pid_, signal);
    }

    // Waits for the end within the bound; a run that is still going fails the test
    // and is killed.
    ToolResult Wait(std::chrono::seconds bound = kRunBound) {
        // Polls without blocking so that the bound can be enforced, sleeping 20 ms between looks.
        // On a timeout the result keeps exited false and code -1, but the text captured so far is
        // still returned to help explain the failure.
        ToolResult result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (pid_ > 0) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The pid is forgotten as soon as the child is reaped, since the system may give
                // the same number to another process that a later kill would then hit.
                pid_ = -1;
                result.exited = WIFEXITED(status);
                result.code = result.exited ? WEXITSTATUS(status) : -1;
                EXPECT_TRUE(result.exited) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "sorvane-record still running after " << bound.count() << " s";
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        result.out = ReadText(outPath_);
        result.err = Stderr();
        return result;
    }

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

// The temporary Tool lives until the end of this expression, so its destructor runs after Wait has
// already collected the child and filled the result.
ToolResult RunTool(const std::vector<std::string>& args) { return Tool(args).Wait(); }

// The frame count of the final progress line, which comes from the library's callback.
int64_t FramesReported(const std::string& err) {
    // The last match is used, and the live lines say "recording " and so do not match. A text such
    // as "recorded 2.00 s  60 frames encoded" gives 60; both numbers must be read, otherwise the
    // answer is -1, which no packet count equals.
    const size_t at = err.rfind("recorded ");
    double seconds = 0;
    long long frames = -1;
    if (at == std::string::npos || std::sscanf(err.c_str() + at, "recorded %lf s %lld frames encoded", &seconds, &frames) != 2)
        return -1;
    return frames;
}

// The dropped frames and the bit rate of the final progress line; -1 when absent.
struct ProgressTail {
    // Starting at -1 makes a missing line fail the test for zero drops instead of passing as none.
    long long dropped = -1;
    double bitsPerSecond = -1;
};
ProgressTail FinalDropsAndBitRate(const std::string& err) {
    ProgressTail tail;
    const size_t at = err.rfind("recorded ");
    if (at == std::string::npos) return tail;
    // The search begins at the final line, so the figures of an earlier progress line cannot be
    // picked up.
    const size_t fps = err.find(" fps  ", at);
    double rate = 0;
    // The scan takes at most 15 letters, which leaves room for the terminating zero, and stops at
    // the slash before the "s".
    char unit[16] = {};
    if (fps == std::string::npos ||
        std::sscanf(err.c_str() + fps, " fps  %lld dropped  %lf %15[a-zA-Z]/s", &tail.dropped, &rate, unit) != 3)
        return tail;
    // Scales by the unit that was read: 2.5 with "Mbit" becomes 2,500,000 and 800 with "kbit"
    // becomes 800,000. Any other unit gives 0, which the test for a positive rate rejects.
    tail.bitsPerSecond = rate * (std::string(unit) == "Mbit" ? 1e6 : std::string(unit) == "kbit" ? 1e3 : 0);
    return tail;
}

// The latest time a progress line showed while recording; -1 before the first.
double SecondsRecorded(const std::string& err) {
    // Goes through all live lines and keeps the largest time. It is called while the child is
    // still writing, so the last line may be cut short: one without a number yet is skipped, and a
    // number cut off partway can only read too low.
    double latest = -1;
    for (size_t at = err.find("recording "); at != std::string::npos; at = err.find("recording ", at + 1)) {
        double seconds = 0;
        if (std::sscanf(err.c_str() + at, "recording %lf s", &seconds) == 1) latest = std::max(latest, seconds);
    }
    return latest;
}

// Encodes RGB24 pictures of one size as PNG, one packet each.
class PngEncoder {
public:
    // Failure is signalled by a null context, since avcodec_free_context also clears the pointer.
    // Encode then returns nothing and WriteClip gives up early. The encoder must have a time base
    // to open, but 1/25 does not set a clip's speed, because WriteClip stamps the packets itself.
    PngEncoder(int width, int height) : width_(width), height_(height) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context_) return;
        context_->width = width;
        context_->height = height;
        context_->pix_fmt = AV_PIX_FMT_RGB24;
        context_->time_base = AVRational{1, 25};
        if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    }
    ~PngEncoder() { avcodec_free_context(&context_); }
    AVCodecContext* Context() const { return context_; }

    // The PNG file of the picture; empty on failure.
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& rgb) {
        // The input must hold width * height * 3 tightly packed bytes, 921,600 for 640 x 480; its
        // size is not checked. Each call uses a fresh frame and packet, so one encoder can serve a
        // whole clip.
        std::vector<uint8_t> png;
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        if (context_ && frame && packet) {
            frame->format = AV_PIX_FMT_RGB24;
            frame->width = width_;
            frame->height = height_;
            // Format and size have to be set before this call, because FFmpeg works out the buffer
            // from them.
            if (av_frame_get_buffer(frame, 0) == 0) {
                // Rows are copied one at a time because FFmpeg may pad each row of its frame,
                // making linesize larger than width * 3; one single copy would then slant the
                // picture.
                for (int y = 0; y < height_; ++y)
                    std::copy_n(&rgb[static_cast<size_t>(y) * width_ * 3], width_ * 3, frame->data[0] + y * frame->linesize[0]);
                if (avcodec_send_frame(context_, frame) == 0 && avcodec_receive_packet(context_, packet) == 0)
                    png.assign(packet->data, packet->data + packet->size);
            }
        }
        // Both free functions accept null, so this also cleans up when only one of the two
        // allocations worked.
        av_packet_free(&packet);
        av_frame_free(&frame);
        return png;
    }

private:
    int width_, height_;
    AVCodecContext* context_ = nullptr;
};

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    PngEncoder encoder(width, height);
    const std::vector<uint8_t> png = encoder.Encode(rgb);
    // The packet of the PNG encoder is already a complete PNG file. An empty result stops here,
    // before a file without a picture is written.
    return !png.empty() && WriteFile(path, png);
}

// A clip of RGB24 pictures at fps, losslessly as PNG in NUT.
bool WriteClip(const std::string& path, int width, int height, int fps, const std::vector<std::vector<uint8_t>>& pictures) {
    PngEncoder encoder(width, height);
    AVFormatContext* output = nullptr;
    if (!encoder.Context() || avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()) < 0) return false;
    bool ok = false;
    AVStream* stream = avformat_new_stream(output, nullptr);
    AVPacket* packet = av_packet_alloc();
    if (stream && packet && avcodec_parameters_from_context(stream->codecpar, encoder.Context()) >= 0 &&
        avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0) {
        // This is a request only: writing the header may replace the stream's time base with one
        // the container prefers, which is why the loop below converts its times after the header
        // is written.
        stream->time_base = AVRational{1, fps};
        stream->avg_frame_rate = AVRational{fps, 1};
        ok = avformat_write_header(output, nullptr) >= 0;
        for (size_t i = 0; ok && i < pictures.size(); ++i) {
            const std::vector<uint8_t> png = encoder.Encode(pictures[i]);
            ok = !png.empty() && av_new_packet(packet, static_cast<int>(png.size())) == 0;
            if (!ok) break;
            std::copy(png.begin(), png.end(), packet->data);
            // Each PNG picture decodes without the others, so each packet is a key frame.
            packet->flags |= AV_PKT_FLAG_KEY;
            // Converts from picture numbers to the stream's units. At 25 fps picture 25 lies at
            // one second: it stays 25 if the time base is still 1/25, and would become 1000 with a
            // time base of 1/1000.
            packet->pts = packet->dts = av_rescale_q(static_cast<int64_t>(i), AVRational{1, fps}, stream->time_base);
            packet->duration = av_rescale_q(1, AVRational{1, fps}, stream->time_base);
            // The call takes over the packet's data and leaves the packet blank, so the same
            // AVPacket can be filled again for the next picture.
            ok = av_interleaved_write_frame(output, packet) == 0;
        }
        ok = av_write_trailer(output) == 0 && ok;
        // Closing flushes the last bytes to the file, and it must come before the context is
        // freed, which does not close the file by itself.
        avio_closep(&output->pb);
    }
    av_packet_free(&packet);
    avformat_free_context(output);
    return ok;
}

// The mean of R, G and B over columns [x0, x1) of a decoded picture.
double MeanLevel(const RgbFrame& frame, int x0, int x1) {
    // The range must not be empty, as its width is a divisor. For columns 0 to 70 of a picture 480
    // rows high, 100,800 values are averaged, giving a level from 0 for black to 255 for white.
    double sum = 0;
    for (int y = 0; y < frame.height; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) sum += frame.rgb[(static_cast<size_t>(y) * frame.width + x) * 3 + c];
    return sum / (3.0 * frame.height * (x1 - x0));
}

double PsnrTo(const RgbFrame& frame, const std::vector<uint8_t>& rgb) {
    // A frame of a different size scores 0 dB, so it fails a check that asks for a match, and the
    // two buffers are compared only when they are equally long.
    return rgb.size() == frame.rgb.size() ? Psnr(frame.rgb.data(), rgb.data(), rgb.size()) : 0;
}

// ---------------------------------------------------------------------------------

struct PatternCase {
    const char* name;
    // Passed to the command line as text. Both cases ask for a size that is not kept: 700x500 is
    // expected to come out as 640x480, and 1000x700 as 960x540.
    const char* size;
    const char* bpp;
    int fps;
    const char* container;
    int width, height;  // what the library snaps the size to
};

// GoogleTest finds this overload by the parameter's type and uses it in its messages; without it a
// failing case would be shown as raw bytes. The other case types below have one for the same
// reason.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, RecordsTheSnappedSizeAtTheFrameRate) {
    const PatternCase& c = GetParam();
    constexpr double kSeconds = 2;
    const std::string path = TestFile(std::string("pattern.") + c.container);
    const ToolResult r = RunTool({"--seconds", "2", "--size", c.size, "--bpp", c.bpp, "--fps", std::to_string(c.fps),
                                  path});
    ASSERT_EQ(r.code, 0) << r.err;

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened) << r.err;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ExpectRecordedVideo(*video, c.width, c.height, c.fps);
    // Two seconds should give about 30 frames in the 15 fps case and about 60 in the 30 fps case.
    ExpectFramesForLength(video->packets, kSeconds, c.fps);
    // The count the tool shows is the library's, and reaches the last frame.
    EXPECT_EQ(FramesReported(r.err), video->packets) << r.err;
    // The last line's drops and bit rate are the library's figures: none dropped,
    // and what reached the file over its time.
    const ProgressTail tail = FinalDropsAndBitRate(r.err);
    EXPECT_EQ(tail.dropped, 0) << r.err;
    EXPECT_GT(tail.bitsPerSecond, 0) << r.err;
    // The summary counts the frames of the file as the library wrote them.
    EXPECT_NE(r.err.find(", " + std::to_string(video->packets) + " frames written\n"), std::string::npos) << r.err;
    // Not a terminal: whole lines, no carriage returns, and the summary of the file.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_NE(r.err.find("recording "), std::string::npos) << r.err;
    const std::string stream = "video h264 " + std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_NE(r.err.find(stream), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PatternTest,
                         ::testing::Values(PatternCase{"Rgb24Mp4", "700x500", "3", 15, "mp4", 640, 480},
                                           PatternCase{"RgbaMkv", "1000x700", "4", 30, "mkv", 960, 540}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordTool, ImagesShowInTurnScaledToFitTheFirstImagesSize) {
    constexpr int kWidth = 640, kHeight = 480, kFps = 30;
    const std::vector<uint8_t> first = BlockImage(kWidth, kHeight, 3, 5);
    // A white square: scaled to 480 x 480 in the middle, black bars of 80 columns beside it.
    const std::vector<uint8_t> second(240 * 240 * 3, 255);
    const std::string a = TestFile("first.png"), b = TestFile("second.png"), path = TestFile("slides.mp4");
    ASSERT_TRUE(WritePng(a, kWidth, kHeight, first));
    ASSERT_TRUE(WritePng(b, 240, 240, second));

    const ToolResult r = RunTool({"--images", a, b, "--image-seconds", "1", path});
    ASSERT_EQ(r.code, 0) << r.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video) << r.err;
    ExpectRecordedVideo(*video, kWidth, kHeight, kFps);
    // One pass of the show: two images of a second each.
    ExpectFramesForLength(video->packets, 2, kFps);

    const std::vector<RgbFrame> frames = DecodeVideo(path, 1000);
    // The highest frame looked at below is 30 * 17 / 10 = 51, so at least 52 frames must have been
    // decoded before indexing is allowed.
    ASSERT_GT(frames.size(), static_cast<size_t>(kFps * 17 / 10));
    // Frames 3 and 24 both lie within the first second, clear of the change expected near frame
    // 30.
    for (int i : {kFps / 10, kFps * 8 / 10}) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_GT(PsnrTo(frames[i], first), kMatchDb);
    }
    // Frames 36 and 51 lie in the second image's turn. They must score below 30 - 10 = 20 dB
    // against the first image, which shows that the picture really changed.
    for (int i : {kFps * 12 / 10, kFps * 17 / 10}) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_LT(PsnrTo(frames[i], first), kMatchDb - kMismatchMarginDb);
        // The square should cover columns 80 to 560, as (640 - 480) / 2 = 80. Each sample stays 10
        // columns away from those edges, where scaling and compression blur black into white, and
        // the limits of 30 and 220 allow for small changes in level.
        EXPECT_LT(MeanLevel(frames[i], 0, 70), 30) << "left bar";
        EXPECT_GT(MeanLevel(frames[i], 90, 550), 220) << "the square";
        EXPECT_LT(MeanLevel(frames[i], 570, 640), 30) << "right bar";
    }
}

struct FlipCase {
    const char* name;
    // The values work as two bits: 1 mirrors left to right, 2 turns upside down, and 3 does both,
    // which is the same as a half turn.
    int flag;
    const char* bpp;
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class FlipTest : public ::testing::TestWithParam<FlipCase> {};

TEST_P(FlipTest, TheNamedOrientationReachesTheRecording) {
    const FlipCase& c = GetParam();
    constexpr int kWidth = 640, kHeight = 480;
    const std::vector<uint8_t> image = BlockImage(kWidth, kHeight, 3, 9);
    const std::string png = TestFile("image.png"), path = TestFile("flip.mkv");
    ASSERT_TRUE(WritePng(png, kWidth, kHeight, image));

    const ToolResult r = RunTool({"--images", png, "--seconds", "1", "--flip", c.name, "--bpp", c.bpp, path});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<RgbFrame> frames = DecodeVideo(path, 10);
    ASSERT_EQ(frames.size(), 10u) << r.err;
    const RgbFrame& frame = frames.back();
    const double right = PsnrTo(frame, ExpectedWindow(image, kWidth, 3, 0, 0, kWidth, kHeight, c.flag));
    EXPECT_GT(right, kMatchDb);
    // All four orientations are tried, because a good score for the right one proves little if
    // another scores nearly as well. The limit follows the score just measured, so it adapts to
    // how well this image was encoded.
    for (int flag = 0; flag < 4; ++flag) {
        if (flag == c.flag) continue;
        EXPECT_LT(PsnrTo(frame, ExpectedWindow(image, kWidth, 3, 0, 0, kWidth, kHeight, flag)), right - kMismatchMarginDb)
            << "looks like flag " << flag;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, FlipTest,
                         ::testing::Values(FlipCase{"none", 0, "3"}, FlipCase{"mirror", 1, "4"},
                                           FlipCase{"vertical", 2, "3"}, FlipCase{"rotate180", 3, "4"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VideoCase {
    const char* name;
    // Inserted between the clip and the output path; empty when the clip should run to its own
    // end.
    std::vector<std::string> extra;
    double seconds;  // what the recording should last
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoTest, ReRecordsTheClipAtItsOwnPace) {
    const VideoCase& c = GetParam();
    constexpr int kWidth = 640, kHeight = 480, kFps = 25;
    // One second of one picture, then one second of another.
    const std::vector<uint8_t> early = BlockImage(kWidth, kHeight, 3, 3), late = BlockImage(kWidth, kHeight, 3, 4);
    // 25 early pictures followed by 25 late ones make 50 frames, two seconds at 25 fps, with the
    // change at frame 25.
    std::vector<std::vector<uint8_t>> pictures(kFps, early);
    pictures.insert(pictures.end(), kFps, late);
    const std::string clip = TestFile("clip.nut"), path = TestFile("again.mkv");
    ASSERT_TRUE(WriteClip(clip, kWidth, kHeight, kFps, pictures));

    std::vector<std::string> args = {"--video", clip};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(path);
    const ToolResult r = RunTool(args);
    ASSERT_EQ(r.code, 0) << r.err;

    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video) << r.err;
    // The size and rate are the clip's.
    ExpectRecordedVideo(*video, kWidth, kHeight, kFps);
    // A quarter of a second is about six frames at 25 fps.
    EXPECT_NEAR(video->durationSeconds, c.seconds, 0.25);

    const std::vector<RgbFrame> frames = DecodeVideo(path, 1000);
    // Also protects the indexing below: the whole clip needs more than 45 frames for frame 37, and
    // the shortened one more than 22 for frame 12.
    ASSERT_GT(frames.size(), static_cast<size_t>(c.seconds * kFps * 0.9));
    auto expectShows = [&](size_t i, const std::vector<uint8_t>& shown, const std::vector<uint8_t>& other) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const double right = PsnrTo(frames[i], shown);
        EXPECT_GT(right, kMatchDb);
        EXPECT_LT(PsnrTo(frames[i], other), right - kMismatchMarginDb);
    };
    // Frame 12 is the middle of the first second and frame 37 the middle of the next, so a small
    // shift in time cannot land on the other picture. A clip played too fast or too slow would
    // show the wrong one.
    expectShows(kFps / 2, early, late);
    // The one-second recording ends before the late picture appears, so there is no such frame to
    // check.
    if (c.seconds > 1.5) expectShows(kFps * 3 / 2, late, early);
}

INSTANTIATE_TEST_SUITE_P(Lengths, VideoTest,
                         ::testing::Values(VideoCase{"WholeClip", {}, 2.0},
                                           VideoCase{"ShortenedBySeconds", {"--seconds", "1"}, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimecodeCase {
    const char* container;
};

void PrintTo(const TimecodeCase& c, std::ostream* os) { *os << c.container; }

class TimecodeTest : public ::testing::TestWithParam<TimecodeCase> {};

TEST_P(TimecodeTest, ReachesTheFilesMetadata) {
    const std::string path = TestFile(std::string("timecode.") + GetParam().container);
    const ToolResult r = RunTool({"--seconds", "1", "--size", "640x480", "--timecode", "01:02:03:04", path});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> values = MetadataValues(path, "timecode");
    // The loop below would pass on an empty list, so a file with no timecode has to be caught
    // here.
    ASSERT_FALSE(values.empty()) << r.err;
    for (const std::string& v : values) EXPECT_EQ(v, "01:02:03:04");
}

INSTANTIATE_TEST_SUITE_P(Containers, TimecodeTest, ::testing::Values(TimecodeCase{"mkv"}, TimecodeCase{"mp4"}),
                         [](const auto& info) { return std::string(info.param.container); });

struct BadArgumentsCase {
    const char* name;
    // "MISSING" is a second marker, for an input file that is never created. The table is filled
    // before a test runs, so the test body replaces both markers with paths.
    std::vector<std::string> args;  // "OUT" stands for an output file in the test's directory
    const char* reason;             // part of the one-line reason
};

void PrintTo(const BadArgumentsCase& c, std::ostream* os) { *os << c.name; }

class BadArgumentsTest : public ::testing::TestWithParam<BadArgumentsCase> {};

TEST_P(BadArgumentsTest, ExitTwoWithTheReasonAndTheUsageHint) {
    const BadArgumentsCase& c = GetParam();
    const std::string out = TestFile("out.mp4");
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "OUT" ? out : a == "MISSING" ? TestFile("missing.png") : a);
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string firstLine = r.err.substr(0, r.err.find('\n'));
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the line begins with the program's name.
    EXPECT_EQ(firstLine.rfind("sorvane-record: ", 0), 0u) << r.err;
    EXPECT_NE(firstLine.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    // Wrong arguments must be noticed before the output is opened, so that no empty file is left.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The order of arguments matters in some cases. "ValueMissing" puts the output first so that
// nothing follows --mic, and in "ImagesWithoutFiles" the only name after --images is the output.
// "ImagesAndVideo" names files the test does not create and still expects the complaint about
// combining them, so that check has to come before looking for the files.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadArgumentsTest,
    ::testing::Values(
        BadArgumentsCase{"UnknownOption", {"--frobnicate", "OUT"}, "--frobnicate"},
        BadArgumentsCase{"BppFive", {"--bpp", "5", "OUT"}, "'5'"},
        BadArgumentsCase{"SizeWithoutHeight", {"--size", "10", "OUT"}, "'10'"},
        BadArgumentsCase{"FlipSideways", {"--flip", "sideways", "OUT"}, "'sideways'"},
        BadArgumentsCase{"MissingOutput", {"--seconds", "1"}, "no output"},
        BadArgumentsCase{"FpsZero", {"--fps", "0", "OUT"}, "'0'"},
        BadArgumentsCase{"FpsAboveTheLibrarysRange", {"--fps", "241", "OUT"}, "'241'"},
        BadArgumentsCase{"SecondsNotANumber", {"--seconds", "2s", "OUT"}, "'2s'"},
        BadArgumentsCase{"TimecodeMalformed", {"--timecode", "1:2:3:4", "OUT"}, "'1:2:3:4'"},
        BadArgumentsCase{"TimecodeMinutesOver59", {"--timecode", "00:60:00:00", "OUT"}, "'00:60:00:00'"},
        BadArgumentsCase{"ValueMissing", {"OUT", "--mic"}, "--mic needs a value"},
        BadArgumentsCase{"ImagesWithoutFiles", {"--images", "OUT"}, "--images needs"},
        BadArgumentsCase{"ImagesAndVideo", {"--images", "a.png", "--video", "b.mkv", "OUT"}, "together"},
        BadArgumentsCase{"TwoOutputs", {"OUT", "other.mp4"}, "more than one output"},
        BadArgumentsCase{"ImageMissing", {"--images", "MISSING", "OUT"}, "missing.png"},
        BadArgumentsCase{"VideoMissing", {"--video", "MISSING", "OUT"}, "missing.png"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;  // before the output
    const char* output;             // in the test's directory
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, InitRefusingExitsThree) {
    const RefusedCase& c = GetParam();
    const std::string out = TestFile(c.output);
    std::vector<std::string> args = c.args;
    args.push_back(out);
    const ToolResult r = RunTool(args);
    // Code 3 separates a recording that could not be started from arguments that are wrong in
    // themselves, which give 2.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The first two cases ask for a size that works elsewhere in these tests, so the refusal has to
// come from the output path; the third has a usable path and a size that is too small.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedTest,
    ::testing::Values(RefusedCase{"UnwritableDirectory", {"--size", "640x480"}, "no-such-dir/out.mp4"},
                      RefusedCase{"UnknownContainer", {"--size", "640x480"}, "out.notacontainer"},
                      RefusedCase{"SmallerThanEveryStandardSize", {"--size", "200x100"}, "out.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, StopsALongRecordingAndFinishesTheFile) {
    constexpr int kFps = 30;
    const std::string path = TestFile("interrupted.mp4");  // unreadable without its trailer
    Tool tool({"--seconds", "30", "--size", "640x480", "--fps", std::to_string(kFps), path});
    // Recording, with a second of it behind.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls the text the running child has written so far, for at most 20 s. Signalling only after
    // a second is reported means there is material to save and the child is known to be recording.
    while (SecondsRecorded(tool.Stderr()) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The loop may also have ended by running out of time, so the condition is checked again. If
    // it fails, the test returns and Tool's destructor kills the child.
    ASSERT_GE(SecondsRecorded(tool.Stderr()), 1) << tool.Stderr();
    tool.Signal(GetParam().signal);
    const ToolResult r = tool.Wait(30s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened) << r.err;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video) << r.err;
    ExpectRecordedVideo(*video, 640, 480, kFps);
    EXPECT_GT(video->durationSeconds, 1.0);
    // Far below the 30 s asked for, so the recording must have ended because of the signal and not
    // by reaching its length.
    EXPECT_LT(video->durationSeconds, 15.0);
    EXPECT_EQ(FramesReported(r.err), video->packets) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordTool, VersionIsTheProjects) {
    const std::string cmake = ReadText(std::string(SORVANE_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string key = "project(Sorvane VERSION ";
    const size_t at = cmake.find(key);
    ASSERT_NE(at, std::string::npos);
    // The version runs from the end of the key to the next space or closing bracket. The search
    // returns a position in the whole text, so the start is subtracted to get a length: with the
    // key at 0 and 24 characters long, "1.2.3)" ends at 29, and 29 - 0 - 24 = 5 characters.
    const std::string version = cmake.substr(at + key.size(), cmake.find_first_of(" )", at + key.size()) - at - key.size());
    ASSERT_FALSE(version.empty());
    const ToolResult r = RunTool({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "sorvane-record " + version + "\n");
}

TEST(RecordTool, HelpGoesToStandardOutput) {
    const ToolResult r = RunTool({"--help"});
    EXPECT_EQ(r.code, 0);
    // Help that was asked for is a normal result, so it comes with code 0 on standard output;
    // after wrong arguments the hint goes to standard error with code 2.
    EXPECT_EQ(r.out.rfind("usage: sorvane-record", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(RecordTool, ListingMicrophonesWithoutASoundServerExitsThree) {
    const ToolResult r = RunTool({"--list-mics"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("could not be listed"), std::string::npos) << r.err;
    // A failed listing must not print entries that a script could take for real devices.
    EXPECT_EQ(r.out.find("microphone ("), std::string::npos) << r.out;
}

}  // namespace

// Where the library's and FFmpeg's lines go: standard output, standard error while the
// recording itself goes to standard output (which then holds nothing but it), nowhere
// with --quiet. x264's lines come through the library's log like the rest.
TEST(RecordTool, MessagesGoWhereTheyDoNotMixWithTheRecording) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Both may be false, as with --quiet, and the test checks absence as strictly as presence.
        bool toStdout, toStderr;  // where the lines are expected
    } const cases[] = {
        {"File", {"--seconds", "1", "--size", "640x480", TestFile("plain.mkv")}, true, false},
        {"Quiet", {"--quiet", "--seconds", "1", "--size", "640x480", TestFile("quiet.mkv")}, false, false},
        {"StandardOutput", {"--seconds", "1", "--size", "640x480", "pipe:1.ts"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = RunTool(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        // Two of these lines are plain messages and the third is the start of x264's log prefix,
        // so both kinds are followed to their destination.
        for (const char* line : {"Record: No Audio\n", "All done!\n", "[libx264 @ "}) {
            EXPECT_EQ(r.out.find(line) != std::string::npos, c.toStdout) << line << " in\n" << r.out;
            EXPECT_EQ(r.err.find(line) != std::string::npos, c.toStderr) << line << " in\n" << r.err;
        }
        // Here the captured standard output is the recording. It is written to a file of its own
        // and opened as media; the number of packets must equal the count reported on standard
        // error, so lost frames would show.
        if (c.args.back() == "pipe:1.ts") {
            const std::string file = TestFile("stdout.ts");
            ASSERT_TRUE(WriteFile(file, std::vector<uint8_t>(r.out.begin(), r.out.end())));
            const MediaInfo info = ReadMedia(file);
            ASSERT_TRUE(info.opened);
            EXPECT_EQ(info.format, "mpegts");
            ASSERT_NE(info.Find(AVMEDIA_TYPE_VIDEO), nullptr);
            EXPECT_EQ(FramesReported(r.err), info.Find(AVMEDIA_TYPE_VIDEO)->packets) << r.err;
        }
    }
}

// A disk that fills up during the recording: exit 4 with the reason, no summary that
// passes for a finished file, and the part written before still readable where the
// container allows it.
TEST(RecordTool, ADiskThatFillsUpExitsFourWithTheReason) {
    // Noise that x264 cannot make small, a new picture every frame.
    std::vector<std::string> pictures;
    // A fixed seed makes the same noise on every run, so the amount of data does not vary between
    // runs.
    std::mt19937 random(3);
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> noise(1920 * 1080 * 3);
        for (auto& byte : noise) byte = static_cast<uint8_t>(random());
        pictures.push_back(TestFile("noise" + std::to_string(i) + ".png"));
        ASSERT_TRUE(WritePng(pictures.back(), 1920, 1080, noise));
    }
    for (const char* name : {"full.mp4", "full.mkv"}) {
        SCOPED_TRACE(name);
        // A new disk for each container, released at the end of the pass, so the second starts
        // empty. Six megabytes over 40 s is about 1.26 Mbit/s, so a recording with a higher
        // average rate fills it before its end.
        SmallDisk disk("6m");
        ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs (the tests run as root): " << disk.error();
        std::vector<std::string> args = {"--images"};
        args.insert(args.end(), pictures.begin(), pictures.end());
        // 0.034 s is just over one frame at 30 fps (0.0333 s), so the four noise pictures follow
        // each other at nearly every frame and the encoder can reuse little from the frame before.
        for (const std::string& a : std::vector<std::string>{"--image-seconds", "0.034", "--seconds", "40", disk.File(name)})
            args.push_back(a);
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("failed: the disk is full"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("sorvane-record: wrote "), std::string::npos) << r.err;
        // Only the final line is ruled out; live lines starting with "recording " may well have
        // been printed before the disk was full.
        EXPECT_EQ(r.err.find("recorded "), std::string::npos) << "no final line of a finished recording:\n" << r.err;
    }
}
