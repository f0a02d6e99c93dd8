// Crop and orientation end to end: the decoded video must show the centred window of
// the host's image, turned as Init's flag says, for RGB24 and RGBA input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// The right window after H.264 at the encoder's default quality scores above this...
constexpr double kMatchDb = 30;
// ...and every wrong one at least this much lower.
constexpr double kMismatchMarginDb = 10;

const char* const kFlagNames[] = {"None", "Mirror", "Vertical", "Rotate180"};

struct OrientationCase {
    int flag;
    int bytesPerPixel;
};

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationTest, DecodedFramesShowTheCentredWindowTurnedByFlag) {
    // 400 x 300 snaps to 320 x 240: the window starts at column 40, row 30.
    constexpr int kSrcWidth = 400, kSrcHeight = 300, kOutWidth = 320, kOutHeight = 240;
    constexpr int kCropX = 40, kCropY = 30;
    const OrientationCase& c = GetParam();
    const std::vector<uint8_t> image = BlockImage(kSrcWidth, kSrcHeight, c.bytesPerPixel, 11);

    Recording recording;
    recording.path = TestFile("orientation.mkv");
    recording.width = kSrcWidth;
    recording.height = kSrcHeight;
    recording.bytesPerPixel = c.bytesPerPixel;
    recording.flag = c.flag;
    recording.fps = 10;
    recording.seconds = 0.6;
    recording.image = [&](int) { return image.data(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::vector<RgbFrame> frames = DecodeVideo(recording.path, 100);
    ASSERT_FALSE(frames.empty());
    std::vector<std::vector<uint8_t>> oriented;
    for (int flag = 0; flag < 4; ++flag)
        oriented.push_back(ExpectedWindow(image, kSrcWidth, c.bytesPerPixel, kCropX, kCropY, kOutWidth, kOutHeight, flag));
    const std::vector<uint8_t> topLeft =
        ExpectedWindow(image, kSrcWidth, c.bytesPerPixel, 0, 0, kOutWidth, kOutHeight, c.flag);

    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const RgbFrame& frame = frames[i];
        ASSERT_EQ(frame.width, kOutWidth);
        ASSERT_EQ(frame.height, kOutHeight);
        const double right = Psnr(frame.rgb.data(), oriented[c.flag].data(), frame.rgb.size());
        EXPECT_GT(right, kMatchDb);
        for (int flag = 0; flag < 4; ++flag) {
            if (flag == c.flag) continue;
            EXPECT_LT(Psnr(frame.rgb.data(), oriented[flag].data(), frame.rgb.size()), right - kMismatchMarginDb)
                << "against " << kFlagNames[flag];
        }
        EXPECT_LT(Psnr(frame.rgb.data(), topLeft.data(), frame.rgb.size()), right - kMismatchMarginDb)
            << "against the top-left window";
    }
}

INSTANTIATE_TEST_SUITE_P(FlagsAndPixelFormats, OrientationTest,
                         ::testing::Values(OrientationCase{0, 4}, OrientationCase{1, 4}, OrientationCase{2, 4},
                                           OrientationCase{3, 4}, OrientationCase{0, 3}, OrientationCase{1, 3},
                                           OrientationCase{2, 3}, OrientationCase{3, 3}),
                         [](const auto& info) {
                             return std::string(kFlagNames[info.param.flag]) +
                                    (info.param.bytesPerPixel == 3 ? "Rgb24" : "Rgba");
                         });

}  // namespace
