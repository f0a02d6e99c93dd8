// At a few frames per second the end of a recording waits for the sampler's last
// frame instead of a fixed drain time shorter than one frame interval.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

struct LowRateCase {
    const char* name;
    int fps;
    double slotsBeforeStop;  // Stop comes half-way between two slots
};

void PrintTo(const LowRateCase& c, std::ostream* os) { *os << c.name; }

class LowFrameRate : public ::testing::TestWithParam<LowRateCase> {};

TEST_P(LowFrameRate, KeepsEverySampledFrameUpToStopAndNoneAfterIt) {
    const LowRateCase& c = GetParam();
    const std::string path = TestFile("low.mkv");
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, c.fps, "", false));
    const auto start = std::chrono::steady_clock::now();
    const auto stopAt = start + std::chrono::duration<double>(c.slotsBeforeStop / c.fps);
    while (std::chrono::steady_clock::now() < stopAt) {
        SendImg(image.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An image is pending at Stop: its next slot lies after Stop's moment and stays empty.
    SendImg(image.data());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Stop();
    const bool done = WaitUntilDone();
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;
    EXPECT_EQ(log.find("Error muxing packet"), std::string::npos) << log;

    // Slots 0 .. floor(seconds * fps) came before Stop; none is stamped after it.
    const int64_t expected = static_cast<int64_t>(std::floor(seconds * c.fps)) + 1;
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    if (SORVANE_SANITIZED) {
        // An instrumented sampler may wake after Stop for the last slot before it.
        EXPECT_GE(video->packets, expected - 1);
        EXPECT_LE(video->packets, expected);
    } else {
        EXPECT_EQ(video->packets, expected) << seconds << " s at " << c.fps << " fps";
    }
    // The last frame's time is not after Stop (the host measured Stop a little late,
    // never early).
    EXPECT_LE(static_cast<double>(video->packets - 1) / c.fps, seconds);
    EXPECT_EQ(static_cast<int64_t>(DecodeVideo(path, 1000).size()), video->packets);
}

INSTANTIATE_TEST_SUITE_P(Rates, LowFrameRate,
                         ::testing::Values(LowRateCase{"OneFps", 1, 2.5}, LowRateCase{"TwoFps", 2, 4.5},
                                           LowRateCase{"FourFps", 4, 6.5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
