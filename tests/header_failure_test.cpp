// A header that fails at the first image, after Init's trial accepted the
// container: the recording ends through the failure path (IsDone reaches 1, no
// packet is written against a missing header) and the recorder stays usable.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

// Writes beyond one byte fail with EFBIG while it lives (SIGXFSZ ignored).
class OneByteFiles {
public:
    OneByteFiles() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = 1;
        active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~OneByteFiles() {
        if (active_) setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, handler_);
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*handler_)(int) = nullptr;
    bool active_ = false;
};

// Standard output through a pipe while it lives: a file would meet the size limit too.
class PipeCapture {
public:
    PipeCapture() {
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0) return;
        saved_ = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        reader_ = std::thread([this, in = ends[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(in, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
            close(in);
        });
    }
    std::string Finish() {
        if (saved_ < 0) return text_;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        reader_.join();
        return text_;
    }
    ~PipeCapture() { Finish(); }

private:
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

}  // namespace

TEST(HeaderFailure, EndsTheRecordingThroughTheFailurePath) {
    const std::string path = TestFile("header.mp4");
    const std::vector<uint8_t> image = BlockImage(320, 240, 4);
    PipeCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 320, 240, 4, 0, 10, "", false));
    bool done = false;
    {
        // The MP4 header is flushed at once, so its write fails.
        OneByteFiles limit;
        ASSERT_TRUE(limit.active());
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 500ms) {
            SendImg(image.data());
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(IsDone()) << "the recording waits for Stop like any other";
        EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_OUTPUT_FAILED) << "the host can tell before it stops";
        Stop();
        done = WaitUntilDone();
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;
    EXPECT_NE(log.find("Could not write the mp4 header: File too large\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error muxing packet"), std::string::npos) << "nothing is written after a failed header";
    EXPECT_EQ(log.find("write trailer..."), std::string::npos) << log;
    EXPECT_NE(log.find("All done!\n"), std::string::npos) << log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_OUTPUT_FAILED);

    Recording next;
    next.path = TestFile("next.mp4");
    next.seconds = 0.5;
    const RecordResult result = RecordFor(next);
    ASSERT_TRUE(result.initOk && result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
    const MediaInfo info = ReadMedia(next.path);
    ASSERT_TRUE(info.opened);
    ASSERT_NE(info.Find(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 3);
}
