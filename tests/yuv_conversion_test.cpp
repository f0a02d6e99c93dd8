// The sampler's conversion of the host's image to YUV 4:2:0 against the reference
// path: the window cut out and oriented byte for byte, then swscale (the
// support code's ReferenceConversion for what ApplyInitParameters chose). Every flag,
// both pixel formats, even and odd crop offsets.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "support/reference_conversion.h"
#include "support/stdout_capture.h"
#include "support/window_copy.h"
#include "video/one_pass_yuv.h"
#include "video/video_sampler.h"
#include "video/window_to_yuv.h"

using namespace sorvane;
using sorvane_test::CopyWindow;
using sorvane_test::ReferenceConversion;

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
    std::memcpy(r.video.latestImage, image.data(), image.size());

    // Reference: the oriented window through swscale, as the sampler used to make it.
    ReferenceConversion reference(r.video);
    ASSERT_TRUE(reference.ok());
    ASSERT_TRUE(reference.Convert(image.data()));

    FramePtr strip = YuvFrame(r.video.outWidth, kMirrorStripRows);
    // What the sampler makes here, and libyuv's path, which it takes on a processor without AVX2.
    FramePtr sampled = YuvFrame(r.video.outWidth, r.video.outHeight);
    FramePtr libyuvOnly = YuvFrame(r.video.outWidth, r.video.outHeight);
    std::memset(sampled->data[0], 0, static_cast<size_t>(sampled->linesize[0]) * r.video.outHeight);
    SampleLatestImage(r.video, sampled.get(), strip.get());
    LibyuvWindowToYuv(r.video.latestImage, r.video.srcWidth, r.video.bytesPerPixel, r.video.cropX, r.video.cropY, r.video.outWidth, r.video.outHeight,
                      r.video.flip, libyuvOnly.get(), strip.get());

    const char* const planes[] = {"Y", "U", "V"};
    for (const AVFrame* made : {static_cast<const AVFrame*>(sampled.get()), static_cast<const AVFrame*>(libyuvOnly.get())}) {
        SCOPED_TRACE(made == sampled.get() ? "sampler" : "libyuv alone");
        double allSquared = 0, allSamples = 0;
        for (int p = 0; p < 3; ++p) {
            const int w = p ? r.video.outWidth / 2 : r.video.outWidth, h = p ? r.video.outHeight / 2 : r.video.outHeight;
            const double squared = SquaredError(made, reference.yuvFrame, p, w, h);
            allSquared += squared;
            allSamples += static_cast<double>(w) * h;
            EXPECT_GE(PsnrOf(squared, static_cast<double>(w) * h), p ? kMinChromaDb : kMinLumaDb) << planes[p];
        }
        EXPECT_GE(PsnrOf(allSquared, allSamples), kMinPictureDb);
    }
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

// The one-pass routine against libyuv on the window already oriented byte for byte: the
// same arithmetic, so every sample within 1 (libyuv itself rounds alike on x86). Windows
// that end on the image's last byte and start on its first, so a read outside the rows
// shows under the address sanitizer; widths with and without a partial vector block, odd
// widths and heights; both pixel formats.
struct OnePassCase {
    const char* name;
    int bytesPerPixel, srcWidth, srcHeight, cropX, cropY, width, height;
};

class OnePassTest : public ::testing::TestWithParam<OnePassCase> {};

TEST_P(OnePassTest, MatchesLibyuvOnTheOrientedWindowForEveryFlag) {
    if (!OnePassYuvAvailable()) GTEST_SKIP() << "this processor has no AVX2; libyuv converts here";
    const OnePassCase& c = GetParam();
    const int bpp = c.bytesPerPixel;
    const std::vector<uint8_t> image = TestImage(c.srcWidth, c.srcHeight, bpp);
    const int stride = c.srcWidth * bpp;
    const uint8_t* first = image.data() + static_cast<size_t>(c.cropY) * stride + static_cast<size_t>(c.cropX) * bpp;
    const char* const planeNames[] = {"Y", "U", "V"};
    for (uint32_t flag = FlipNone; flag <= FlipRotate180; ++flag) {
        SCOPED_TRACE("flag " + std::to_string(flag));
        std::vector<uint8_t> window(static_cast<size_t>(c.width) * c.height * bpp);
        CopyWindow(image.data(), c.srcWidth, bpp, c.cropX, c.cropY, c.width, c.height, static_cast<ImageFlip>(flag), window.data());
        FramePtr want = YuvFrame(c.width, c.height);
        const auto convert = bpp == 3 ? libyuv::RAWToI420 : libyuv::ABGRToI420;
        ASSERT_EQ(convert(window.data(), c.width * bpp, want->data[0], want->linesize[0], want->data[1],
                          want->linesize[1], want->data[2], want->linesize[2], c.width, c.height),
                  0);
        FramePtr got = YuvFrame(c.width, c.height);
        for (int p = 0; p < 3; ++p)
            std::memset(got->data[p], 0, static_cast<size_t>(got->linesize[p]) * (p ? (c.height + 1) / 2 : c.height));
        OnePassWindowToYuv(first, stride, bpp, c.width, c.height, static_cast<ImageFlip>(flag), got->data, got->linesize);
        for (int p = 0; p < 3; ++p) {
            const int w = p ? (c.width + 1) / 2 : c.width, h = p ? (c.height + 1) / 2 : c.height;
            int worst = 0, worstX = 0, worstY = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int d =
                        std::abs(got->data[p][y * got->linesize[p] + x] - want->data[p][y * want->linesize[p] + x]);
                    if (d > worst) worst = d, worstX = x, worstY = y;
                }
            EXPECT_LE(worst, 1) << planeNames[p] << " at " << worstX << "," << worstY;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    WindowShapes, OnePassTest,
    ::testing::Values(OnePassCase{"Rgb24WholeImageBlocksOnly", 3, 64, 6, 0, 0, 64, 6},
                      OnePassCase{"Rgb24WholeImageWithTail", 3, 100, 10, 0, 0, 100, 10},
                      OnePassCase{"Rgb24NarrowerThanABlock", 3, 18, 8, 0, 0, 18, 8},
                      OnePassCase{"Rgb24OddWidthAndHeight", 3, 75, 9, 0, 0, 75, 9},
                      OnePassCase{"Rgb24CropEndingOnTheLastByte", 3, 1366, 768, 86, 48, 1280, 720},
                      OnePassCase{"Rgb24OddCropOffset", 3, 403, 301, 43, 31, 320, 240},
                      OnePassCase{"RgbaWholeImageWithTail", 4, 100, 10, 0, 0, 100, 10},
                      OnePassCase{"RgbaOddWidthAndHeight", 4, 75, 9, 0, 0, 75, 9},
                      OnePassCase{"RgbaCropEndingOnTheLastByte", 4, 1366, 768, 86, 48, 1280, 720},
                      OnePassCase{"RgbaOddCropOffset", 4, 403, 301, 43, 31, 320, 240}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
