// sorvane-record --screen against the private X display the test setup starts
// (scripts/x-display: Xvfb at 1366x768 with xclock at 300x300+100+100), read back
// and compared with screenshots of the display taken while it recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

extern char** environ;

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenWidth = 1366, kScreenHeight = 768;
constexpr int kClockX = 100, kClockY = 100, kClockSize = 300;
constexpr int kFps = 10;
// H.264 at the encoder's default quality against the screenshot it should show, and
// how much lower the same picture scores against the screen a few pixels off.
constexpr double kMatchDb = 30;
constexpr double kMismatchMarginDb = 10;
constexpr auto kRunBound = 60s;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Display() {
    std::string display = ReadText(std::string(SORVANE_X_DISPLAY_DIR) + "/display");
    display.erase(display.find_last_not_of("\n ") + 1);
    EXPECT_FALSE(display.empty()) << "the private X display is not running (scripts/x-display)";
    return display;
}

struct Finished {
    int code = -1;  // the exit code; -1 when it did not exit by itself within the bound
    std::string err;
};

// A program with its arguments, no shell; standard output and error into files.
class Process {
public:
    explicit Process(std::vector<std::string> args) {
        static int runs = 0;
        errPath_ = TestFile("run" + std::to_string(++runs) + ".stderr");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        EXPECT_GT(pid_, 0) << "cannot run " << args[0];
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string Stderr() const { return ReadText(errPath_); }

    Finished Wait() {
        Finished run;
        const auto deadline = std::chrono::steady_clock::now() + kRunBound;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "still running after " << kRunBound.count() << " s";
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        run.err = ReadText(errPath_);
        return run;
    }

private:
    pid_t pid_ = -1;
    std::string errPath_;
};

std::vector<std::string> ToolArgs(std::vector<std::string> args) {
    args.insert(args.begin(), SORVANE_RECORD_TOOL);
    return args;
}

Finished RunTool(const std::vector<std::string>& args) { return Process(ToolArgs(args)).Wait(); }

// The first-image-to-Stop seconds of the tool's final progress line.
double SecondsReported(const std::string& err) {
    const size_t at = err.rfind("recorded ");
    double seconds = -1;
    long long frames = 0;
    if (at == std::string::npos || std::sscanf(err.c_str() + at, "recorded %lf s %lld frames", &seconds, &frames) != 2)
        return -1;
    return seconds;
}

// The latest time a progress line showed while recording; -1 before the first.
double SecondsRecording(const std::string& err) {
    double latest = -1;
    for (size_t at = err.find("recording "); at != std::string::npos; at = err.find("recording ", at + 1)) {
        double seconds = 0;
        if (std::sscanf(err.c_str() + at, "recording %lf s", &seconds) == 1) latest = std::max(latest, seconds);
    }
    return latest;
}

// The whole display as RGB24, through xwd and FFmpeg's decoder for its files.
RgbFrame Screenshot(const std::string& name) {
    const std::string path = TestFile(name + ".xwd");
    const Finished run = Process({"xwd", "-root", "-silent", "-display", Display(), "-out", path}).Wait();
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<RgbFrame> frames = DecodeVideo(path, 1);
    EXPECT_EQ(frames.size(), 1u) << "cannot decode " << path;
    return frames.empty() ? RgbFrame{} : frames[0];
}

std::vector<uint8_t> Crop(const RgbFrame& f, int x, int y, int width, int height) {
    std::vector<uint8_t> out;
    if (x < 0 || y < 0 || x + width > f.width || y + height > f.height) return out;
    out.reserve(static_cast<size_t>(width) * height * 3);
    for (int row = y; row < y + height; ++row) {
        const auto from = f.rgb.begin() + (static_cast<ptrdiff_t>(row) * f.width + x) * 3;
        out.insert(out.end(), from, from + width * 3);
    }
    return out;
}

double PsnrOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return !a.empty() && a.size() == b.size() ? Psnr(a.data(), b.data(), a.size()) : 0;
}

// Records the display with the extra arguments for `seconds`, with a screenshot in
// the middle; the recording is checked for size, frame count and success here.
struct ScreenRecording {
    std::vector<RgbFrame> frames;
    RgbFrame shot;
};

ScreenRecording Record(const std::vector<std::string>& extra, double seconds, int width, int height,
                       const std::string& file) {
    ScreenRecording r;
    const std::string path = TestFile(file);
    std::vector<std::string> args = {"--screen", Display()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--seconds", std::to_string(seconds), "--fps", std::to_string(kFps), "--quiet", path});
    Process tool(ToolArgs(args));
    // The tool opens the display and the library within this on a loaded machine; a
    // shot taken before its first picture would match nothing, one after its last
    // picture at worst a frame a second hand's step away.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    r.shot = Screenshot(file);
    const Finished run = tool.Wait();
    EXPECT_EQ(run.code, 0) << run.err;

    const MediaInfo info = ReadMedia(path);
    EXPECT_TRUE(info.opened) << path;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    EXPECT_TRUE(video);
    if (!video) return r;
    ExpectRecordedVideo(*video, width, height, kFps);
    ExpectFramesForLength(video->packets, SecondsReported(run.err), kFps);
    r.frames = DecodeVideo(path, 1000);
    EXPECT_EQ(r.frames.size(), static_cast<size_t>(video->packets));
    return r;
}

// The best score of any recorded frame's window at (x, y) of the frame against the
// screenshot's window at (shotX, shotY).
double BestMatch(const ScreenRecording& r, int x, int y, int width, int height, int shotX, int shotY) {
    const std::vector<uint8_t> expected = Crop(r.shot, shotX, shotY, width, height);
    double best = 0;
    for (const RgbFrame& f : r.frames) best = std::max(best, PsnrOf(Crop(f, x, y, width, height), expected));
    return best;
}

// Pixels of the clock's face that differ clearly between two frames: a moving hand
// changes hundreds, the encoder's noise on a still picture next to none.
int ChangedPixels(const RgbFrame& a, const RgbFrame& b, int x, int y) {
    const std::vector<uint8_t> pa = Crop(a, x, y, kClockSize, kClockSize), pb = Crop(b, x, y, kClockSize, kClockSize);
    int changed = 0;
    for (size_t i = 0; i + 2 < pa.size() && pa.size() == pb.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(pa[i + c] - pb[i + c]));
        changed += d > 64;
    }
    return changed;
}

}  // namespace

TEST(ScreenRecording, WholeScreenSnapsCentredAndMatchesTheDisplay) {
    const ScreenRecording r = Record({}, 4, 1280, 720, "screen.mp4");
    ASSERT_GT(r.frames.size(), 10u);
    ASSERT_EQ(r.shot.width, kScreenWidth);
    ASSERT_EQ(r.shot.height, kScreenHeight);
    // 1366x768 records as 1280x720, cropped around the centre.
    const int cropX = (kScreenWidth - 1280) / 2, cropY = (kScreenHeight - 720) / 2;
    const double match = BestMatch(r, 0, 0, 1280, 720, cropX, cropY);
    EXPECT_GT(match, kMatchDb);
    // Against the clock's own window: the recorded one lies where the crop puts it.
    const int clockX = kClockX - cropX, clockY = kClockY - cropY;
    const double clock = BestMatch(r, clockX, clockY, kClockSize, kClockSize, kClockX, kClockY);
    EXPECT_GT(clock, kMatchDb);
    EXPECT_LT(BestMatch(r, clockX, clockY, kClockSize, kClockSize, kClockX + 7, kClockY + 5), clock - kMismatchMarginDb);
    EXPECT_LT(BestMatch(r, clockX, clockY, kClockSize, kClockSize, kClockX - 12, kClockY), clock - kMismatchMarginDb);
}

TEST(ScreenRecording, TheClockMovesInTheRecording) {
    const ScreenRecording r = Record({}, 4, 1280, 720, "moving.mkv");
    ASSERT_GT(r.frames.size(), static_cast<size_t>(3 * kFps));
    const int x = kClockX - (kScreenWidth - 1280) / 2, y = kClockY - (kScreenHeight - 720) / 2;
    // The second hand steps once a second: within 4 s at least three steps show, each
    // between a frame and the one a second later, and neighbours mostly agree.
    int steps = 0, still = 0;
    for (size_t i = 0; i + kFps < r.frames.size(); i += kFps) steps += ChangedPixels(r.frames[i], r.frames[i + kFps], x, y) > 50;
    for (size_t i = 0; i + 1 < r.frames.size(); ++i) still += ChangedPixels(r.frames[i], r.frames[i + 1], x, y) < 50;
    EXPECT_GE(steps, 3);
    EXPECT_GE(still, static_cast<int>(r.frames.size()) / 2);
}

TEST(ScreenRecording, RegionRecordsThatPartOfTheScreen) {
    // 640x480 is a standard size: nothing is cropped away. The clock's top left
    // quarter lies in it.
    const int x = 250, y = 250;
    const ScreenRecording r = Record({"--region", "640x480+250+250"}, 3, 640, 480, "region.mkv");
    ASSERT_FALSE(r.frames.empty());
    const double match = BestMatch(r, 0, 0, 640, 480, x, y);
    EXPECT_GT(match, kMatchDb);
    EXPECT_LT(BestMatch(r, 0, 0, 600, 440, x + 9, y + 9), BestMatch(r, 0, 0, 600, 440, x, y) - kMismatchMarginDb);
}

struct BadScreen {
    const char* label;
    std::vector<std::string> args;  // before the output; "DISPLAY" stands for the private display
    const char* message;
};

void PrintTo(const BadScreen& c, std::ostream* os) { *os << c.label; }

class BadScreenArguments : public ::testing::TestWithParam<BadScreen> {};

TEST_P(BadScreenArguments, FailWithAClearMessageAndWriteNothing) {
    const std::string path = TestFile("never.mkv");
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(a == "DISPLAY" ? Display() : a);
    args.push_back(path);
    const Finished run = RunTool(args);
    EXPECT_EQ(run.code, 2) << run.err;
    std::string message = GetParam().message;
    const size_t at = message.find("DISPLAY");
    if (at != std::string::npos) message.replace(at, 7, Display());
    EXPECT_NE(run.err.find("sorvane-record: " + message + "\n"), std::string::npos) << run.err;
    EXPECT_FALSE(std::ifstream(path).good()) << "a file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadScreenArguments,
    ::testing::Values(
        // No server listens on this number: the fixture's display is the first free one.
        BadScreen{"NoSuchDisplay", {"--screen", ":4242"}, "cannot open the X display ':4242': Input/output error"},
        BadScreen{"RegionOffTheScreen", {"--screen", "DISPLAY", "--region", "640x480+1400+0"},
                  "the region 640x480+1400+0 does not lie on the X display 'DISPLAY', which is 1366x768"},
        BadScreen{"RegionPartlyOffTheScreen", {"--screen", "DISPLAY", "--region", "640x480+800+300"},
                  "the region 640x480+800+300 does not lie on the X display 'DISPLAY', which is 1366x768"},
        BadScreen{"RegionWithoutCorner", {"--screen", "DISPLAY", "--region", "640x480"},
                  "bad --region '640x480': expected WIDTHxHEIGHT+X+Y, e.g. 1280x720+0+0"},
        BadScreen{"RegionNegativeCorner", {"--screen", "DISPLAY", "--region", "640x480+-5+0"},
                  "bad --region '640x480+-5+0': expected WIDTHxHEIGHT+X+Y, e.g. 1280x720+0+0"},
        BadScreen{"RegionWithoutScreen", {"--region", "640x480+0+0"}, "--region needs --screen"},
        BadScreen{"ScreenAndVideo", {"--screen", "DISPLAY", "--video", "clip.mp4"},
                  "--images, --video and --screen cannot be used together"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ScreenRecording, TakesTheDisplayFromTheEnvironment) {
    const std::string path = TestFile("env.mkv");
    setenv("DISPLAY", Display().c_str(), 1);
    // A name that is no display name is the output, not the display.
    const Finished run = RunTool({"--screen", path, "--seconds", "1", "--quiet"});
    EXPECT_EQ(run.code, 0) << run.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video) << run.err;
    EXPECT_EQ(video->width, 1280);

    unsetenv("DISPLAY");
    const Finished none = RunTool({"--screen", "--seconds", "1", path + ".2.mkv"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no X display to record: give one (--screen :0) or set DISPLAY"), std::string::npos)
        << none.err;
}

// An X server of the test's own, stopped again at the end.
class OwnDisplay {
public:
    OwnDisplay() : dir_(TestFile("x-display")) {
        started_ = std::system(Script("start").c_str()) == 0;
        name_ = ReadText(dir_ + "/display");
        name_.erase(name_.find_last_not_of("\n ") + 1);
    }
    ~OwnDisplay() { std::system(Script("stop").c_str()); }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    bool started() const { return started_ && !name_.empty(); }
    const std::string& name() const { return name_; }
    // Ends the X server under its clients' feet, as a logout would; its lock and
    // socket go with it.
    void Kill() const {
        const pid_t pid = std::stoi(ReadText(dir_ + "/xvfb.pid"));
        if (pid > 0) kill(pid, SIGTERM);
    }

private:
    std::string Script(const std::string& verb) const {
        return std::string("'") + SORVANE_SOURCE_DIR + "/scripts/x-display' " + verb + " '" + dir_ + "' >/dev/null 2>&1";
    }
    std::string dir_, name_;
    bool started_ = false;
};

TEST(ScreenRecording, ALostDisplayEndsTheRecordingAndTheFileIsFinished) {
    OwnDisplay display;
    ASSERT_TRUE(display.started());
    const std::string path = TestFile("lost.mkv");
    Process tool(ToolArgs({"--screen", display.name(), "--seconds", "30", "--fps", std::to_string(kFps), "--quiet", path}));
    // Once a second of pictures is in, the display goes.
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (SecondsRecording(tool.Stderr()) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    display.Kill();
    const Finished run = tool.Wait();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("sorvane-record: lost the X display '" + display.name() + "'"), std::string::npos) << run.err;
    EXPECT_LT(SecondsReported(run.err), 20) << run.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video) << run.err;
    EXPECT_GE(video->packets, kFps);
    EXPECT_EQ(DecodeVideo(path, 1000).size(), static_cast<size_t>(video->packets));
}

// The screen with the system sound, as a desktop recording is made: both streams,
// the sound as long as the picture (silence while nothing plays).
TEST(ScreenRecording, RecordsTheSystemSoundAlongside) {
    const std::string path = TestFile("with-sound.mkv");
    const Finished run = RunTool({"--screen", Display(), "--speaker", "--seconds", "3", "--fps", "10", "--quiet", path});
    ASSERT_EQ(run.code, 0) << run.err;
    const MediaInfo info = ReadMedia(path);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GT(audio->packets, 0);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.5);
}
