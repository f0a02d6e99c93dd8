// The sampler's conversion of the host's image to YUV 4:2:0 against the reference
// path: the window cut out and oriented byte for byte, then swscale with the
// conversion objects ApplyInitParameters creates. Every flag, both pixel formats,
// even and odd crop offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/recorder_state.h"
#include "support/stdout_capture.h"
#include "video/video_sampler.h"
#include "video/window_to_yuv.h"

using namespace sorvane;

namespace {

// The picture as a whole (every sample of the three planes, as ffmpeg's psnr filter
// averages them) and its luma differ from swscale's by rounding only. Chroma differs
// more at hard colour edges: swscale filters it over four rows, libyuv averages 2 x 2.
constexpr double kMinPictureDb = 45;
constexpr double kMinLumaDb = 50;
constexpr double kMinChromaDb = 38;

// Gradients, hard-edged blocks of saturated colour, fine lines and noise: both the
// smooth areas where the matrix shows and the edges where chroma placement does.
std::vector<uint8_t> TestImage(int w, int h, int bpp) {
    std::vector<uint8_t> image(static_cast<size_t>(w) * h * bpp);
    std::mt19937 noise(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &image[(static_cast<size_t>(y) * w + x) * bpp];
            const int block = (x / 24 + y / 16) % 4;
            int rgb[3] = {x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)};
            if (block == 1) rgb[0] = 255, rgb[1] = 20, rgb[2] = 40;
            if (block == 2 && x % 3 == 0) rgb[0] = rgb[1] = rgb[2] = 10;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(rgb[c] + int(noise() % 9) - 4, 0, 255));
            if (bpp == 4) p[3] = static_cast<uint8_t>(noise());
        }
    return image;
}

double PsnrOf(double squared, double samples) {
    const double mse = squared / samples;
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

double SquaredError(const AVFrame* a, const AVFrame* b, int plane, int w, int h) {
    double squared = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = a->data[plane][y * a->linesize[plane] + x] - b->data[plane][y * b->linesize[plane] + x];
            squared += d * d;
        }
    return squared;
}

FramePtr YuvFrame(int w, int h) {
    FramePtr f(av_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

struct ConversionCase {
    const char* name;
    int srcWidth, srcHeight, bytesPerPixel, flag;
};

class YuvConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(YuvConversionTest, MatchesTheSwscalePathWithin45Db) {
    const ConversionCase& c = GetParam();
    RecorderState& r = gRecorder;
    bool applied = false;
    sorvane_test::CaptureStdout([&] {
        applied = ApplyInitParameters("out.mp4", c.srcWidth, c.srcHeight, c.bytesPerPixel, c.flag, 30, "", false);
    });
    ASSERT_TRUE(applied);
    const std::vector<uint8_t> image = TestImage(c.srcWidth, c.srcHeight, c.bytesPerPixel);
    std::memcpy(r.latestImage, image.data(), image.size());

    // Reference: the oriented window through swscale, as the sampler used to make it.
    CopyWindow(image.data(), r.srcWidth, r.bytesPerPixel, r.cropX, r.cropY, r.outWidth, r.outHeight, r.flip,
               r.srcFrameBuffer);
    FramePtr reference = YuvFrame(r.outWidth, r.outHeight);
    ASSERT_EQ(sws_scale(r.scaler, r.srcFrame->data, r.srcFrame->linesize, 0, r.outHeight, reference->data,
                        reference->linesize),
              r.outHeight);

    FramePtr strip = YuvFrame(r.outWidth, kMirrorStripRows);
    std::memset(r.yuvFrame->data[0], 0, static_cast<size_t>(r.outWidth) * r.outHeight);
    SampleLatestImage(r, r.yuvFrame, strip.get());

    const char* const planes[] = {"Y", "U", "V"};
    double allSquared = 0, allSamples = 0;
    for (int p = 0; p < 3; ++p) {
        const int w = p ? r.outWidth / 2 : r.outWidth, h = p ? r.outHeight / 2 : r.outHeight;
        const double squared = SquaredError(r.yuvFrame, reference.get(), p, w, h);
        allSquared += squared;
        allSamples += static_cast<double>(w) * h;
        EXPECT_GE(PsnrOf(squared, static_cast<double>(w) * h), p ? kMinChromaDb : kMinLumaDb) << planes[p];
    }
    EXPECT_GE(PsnrOf(allSquared, allSamples), kMinPictureDb);
}

// 400 x 300 -> 320 x 240 at (40, 30); 1366 x 768 -> 1280 x 720 at (43, 24), an odd column.
INSTANTIATE_TEST_SUITE_P(
    FlagsAndPixelFormats, YuvConversionTest,
    ::testing::Values(ConversionCase{"RgbaNone", 400, 300, 4, 0}, ConversionCase{"RgbaMirror", 400, 300, 4, 1},
                      ConversionCase{"RgbaVertical", 400, 300, 4, 2}, ConversionCase{"RgbaRotate180", 400, 300, 4, 3},
                      ConversionCase{"Rgb24None", 400, 300, 3, 0}, ConversionCase{"Rgb24Mirror", 400, 300, 3, 1},
                      ConversionCase{"Rgb24Vertical", 400, 300, 3, 2},
                      ConversionCase{"Rgb24Rotate180", 400, 300, 3, 3},
                      ConversionCase{"RgbaOddCropNone", 1366, 768, 4, 0},
                      ConversionCase{"RgbaOddCropRotate180", 1366, 768, 4, 3},
                      ConversionCase{"Rgb24OddCropMirror", 1366, 768, 3, 1},
                      ConversionCase{"Rgb24OddCropVertical", 1366, 768, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
