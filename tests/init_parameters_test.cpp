// ApplyInitParameters: parameter checks and storage, output size and
// crop window, observed in gRecorder, and the swscale reference conversion built
// for what it chose. Each test
// runs in its own process (gtest_discover_tests), so each starts from the
// construction values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "support/reference_conversion.h"
#include "support/stdout_capture.h"

using sorvane::ApplyInitParameters;
using sorvane::gRecorder;
using sorvane_test::CaptureStdout;
using sorvane_test::ReferenceConversion;

namespace {

struct Call {
    int32_t width = 640, height = 480, bytesPerPixel = 4, flag = 0, fps = 30;
    std::string micName;
    bool speaker = false;
    std::string outputPath = "out.mp4";
};

// Runs ApplyInitParameters with `call`; `log` receives what it printed.
bool Apply(const Call& call, std::string* log = nullptr) {
    bool ok = false;
    const std::string printed = CaptureStdout([&] {
        ok = ApplyInitParameters(call.outputPath.c_str(), call.width, call.height, call.bytesPerPixel, call.flag,
                                 call.fps, call.micName.c_str(), call.speaker);
    });
    if (log) *log = printed;
    return ok;
}

// Names a parameterised case after its table row.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

int64_t SwsOption(const ReferenceConversion& ref, const char* name) {
    int64_t value = -12345;
    EXPECT_GE(av_opt_get_int(ref.scaler, name, 0, &value), 0) << name;
    return value;
}

}  // namespace

// ---- flag ----

struct FlagCase {
    const char* name;
    int32_t flag;
};

std::ostream& operator<<(std::ostream& os, const FlagCase& c) { return os << c.name; }

class ApplyInitParametersFlag : public ::testing::TestWithParam<FlagCase> {};

// Just past either end of 0..3: a signed compare would let -1 through.
TEST_P(ApplyInitParametersFlag, OutsideZeroToThreeIsRejectedWithItsMessage) {
    Call call;
    call.flag = GetParam().flag;
    std::string log;
    EXPECT_FALSE(Apply(call, &log));
    EXPECT_EQ(log, "flag unsupport!\n");
}

INSTANTIATE_TEST_SUITE_P(Rejected, ApplyInitParametersFlag,
                         ::testing::Values(FlagCase{"Four", 4}, FlagCase{"MinusOne", -1}), CaseName<FlagCase>);

TEST(ApplyInitParameters, FlagRejectedAfterTheParametersAreStored) {
    // The parameters and the image block are stored before the flag is checked, and a
    // rejected flag undoes none of it.
    Call call;
    call.flag = 7;
    call.width = 800;
    call.height = 600;
    call.bytesPerPixel = 3;
    call.fps = 25;
    call.micName = "mic";
    call.speaker = true;
    call.outputPath = "x.mkv";
    EXPECT_FALSE(Apply(call));
    EXPECT_EQ(gRecorder.video.srcWidth, 800);
    EXPECT_EQ(gRecorder.video.srcHeight, 600);
    EXPECT_EQ(gRecorder.video.bytesPerPixel, 3);
    EXPECT_EQ(gRecorder.video.fps, 25);
    EXPECT_EQ(gRecorder.sound.micName, "mic");
    EXPECT_TRUE(gRecorder.sound.recordSpeaker);
    EXPECT_EQ(gRecorder.out.outputPath, "x.mkv");
    EXPECT_EQ(gRecorder.video.latestImageBytes, 800 * 600 * 3);
    EXPECT_NE(gRecorder.video.latestImage, nullptr);
    // The size was not chosen yet.
    EXPECT_EQ(gRecorder.video.outWidth, 0);
}

TEST(ApplyInitParameters, FlagsZeroToThreeAreAcceptedAndStored) {
    for (int32_t flag : {3, 0, 2, 1}) {
        SCOPED_TRACE(flag);
        Call call;
        call.flag = flag;
        std::string log;
        EXPECT_TRUE(Apply(call, &log));
        EXPECT_EQ(log, "");
        EXPECT_EQ(gRecorder.video.flip, static_cast<uint32_t>(flag));
    }
}

// ---- too small ----

struct TooSmallCase {
    const char* name;
    int32_t width, height;
};

std::ostream& operator<<(std::ostream& os, const TooSmallCase& c) { return os << c.name; }

class ApplyInitParametersTooSmall : public ::testing::TestWithParam<TooSmallCase> {};

TEST_P(ApplyInitParametersTooSmall, FailsWithoutAMessage) {
    const TooSmallCase& c = GetParam();
    Call call;
    call.width = c.width;
    call.height = c.height;
    std::string log = "unset";
    EXPECT_FALSE(Apply(call, &log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(gRecorder.video.outWidth, 0);
    EXPECT_EQ(gRecorder.video.outHeight, 0);
}

// Below the smallest landscape entry (320x240); one column narrower than the
// smallest portrait one (480x640).
INSTANTIATE_TEST_SUITE_P(Sizes, ApplyInitParametersTooSmall,
                         ::testing::Values(TooSmallCase{"Landscape", 300, 200},
                                           TooSmallCase{"NarrowPortrait", 479, 700}),
                         CaseName<TooSmallCase>);

// ---- sizes ----

TEST(ApplyInitParameters, StoresTheParameters) {
    Call call;
    call.width = 1366;
    call.height = 768;
    call.bytesPerPixel = 4;
    call.flag = 2;
    call.fps = 24;
    call.micName = "Built-in Audio";
    call.speaker = true;
    call.outputPath = "/tmp/rec.mp4";
    ASSERT_TRUE(Apply(call));
    EXPECT_EQ(gRecorder.out.outputPath, "/tmp/rec.mp4");
    EXPECT_EQ(gRecorder.video.fps, 24);
    EXPECT_EQ(gRecorder.video.srcWidth, 1366);
    EXPECT_EQ(gRecorder.video.srcHeight, 768);
    EXPECT_EQ(gRecorder.sound.micName, "Built-in Audio");
    EXPECT_TRUE(gRecorder.sound.recordSpeaker);
    EXPECT_EQ(gRecorder.video.bytesPerPixel, 4);
    EXPECT_EQ(gRecorder.video.flip, 2u);
}

struct CropCase {
    const char* name;
    int32_t width, height;        // the image
    int32_t outWidth, outHeight;  // the snapped size
    int32_t cropX, cropY;         // the centred window's corner
    int32_t videoFrameBytes;      // one YUV 4:2:0 frame of the snapped size
};

std::ostream& operator<<(std::ostream& os, const CropCase& c) { return os << c.name; }

class ApplyInitParametersCrop : public ::testing::TestWithParam<CropCase> {};

TEST_P(ApplyInitParametersCrop, CropWindowAndFrameBytes) {
    const CropCase& c = GetParam();
    Call call;
    call.width = c.width;
    call.height = c.height;
    ASSERT_TRUE(Apply(call));
    EXPECT_EQ(gRecorder.video.outWidth, c.outWidth);
    EXPECT_EQ(gRecorder.video.outHeight, c.outHeight);
    EXPECT_EQ(gRecorder.video.cropX, c.cropX);
    EXPECT_EQ(gRecorder.video.cropY, c.cropY);
    EXPECT_EQ(sorvane::VideoFrameBytesFor(gRecorder.video.outWidth, gRecorder.video.outHeight), c.videoFrameBytes);
}

// 1366x768: an odd margin halved downwards; 1920x1081: one spare row, so no offset.
INSTANTIATE_TEST_SUITE_P(Sizes, ApplyInitParametersCrop,
                         ::testing::Values(CropCase{"For1366x768", 1366, 768, 1280, 720, 43, 24, 1382400},
                                           CropCase{"For1920x1081", 1920, 1081, 1920, 1080, 0, 0, 1920 * 1080 * 3 / 2}),
                         CaseName<CropCase>);

TEST(ApplyInitParameters, LatestImageHoldsOneWholeImage) {
    for (int32_t bpp : {3, 4}) {
        SCOPED_TRACE(bpp);
        Call call;
        call.width = 1366;
        call.height = 768;
        call.bytesPerPixel = bpp;
        ASSERT_TRUE(Apply(call));
        EXPECT_EQ(gRecorder.video.latestImageBytes, 1366 * 768 * bpp);
        ASSERT_NE(gRecorder.video.latestImage, nullptr);
        // The whole block is writable (a sanitizer or valgrind run checks the bound).
        std::memset(gRecorder.video.latestImage, 0x5A, gRecorder.video.latestImageBytes);
    }
}

// ---- the reference conversion for the chosen size ----

struct PixelCase {
    const char* name;
    int32_t bytesPerPixel;  // as the host passes it
    AVPixelFormat format;   // what the scaler reads
    int32_t frameBytes;     // bytes per pixel in the source frame's rows
};

std::ostream& operator<<(std::ostream& os, const PixelCase& c) { return os << c.name; }

class ApplyInitParametersPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(ApplyInitParametersPixels, SourceFrameAndScaler) {
    const PixelCase& c = GetParam();
    Call call;
    call.width = 1366;
    call.height = 768;
    call.bytesPerPixel = c.bytesPerPixel;
    ASSERT_TRUE(Apply(call));
    // The host's image is copied with the bytes per pixel it gave.
    EXPECT_EQ(gRecorder.video.latestImageBytes, 1366 * 768 * c.bytesPerPixel);
    const ReferenceConversion ref(gRecorder.video);
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(ref.srcFrame->data[0], ref.srcFrameBuffer);
    EXPECT_EQ(ref.srcFrame->linesize[0], c.frameBytes * 1280);
    EXPECT_EQ(ref.srcFrame->data[1], nullptr) << "one packed plane";
    EXPECT_EQ(ref.srcFrame->height, 720);
    EXPECT_EQ(SwsOption(ref, "src_format"), c.format);
    EXPECT_EQ(SwsOption(ref, "dst_format"), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(SwsOption(ref, "srcw"), 1280);
    EXPECT_EQ(SwsOption(ref, "srch"), 720);
    EXPECT_EQ(SwsOption(ref, "dstw"), 1280);
    EXPECT_EQ(SwsOption(ref, "dsth"), 720);
    EXPECT_EQ(SwsOption(ref, "sws_flags"), SWS_BICUBIC);
    // The block behind srcFrame holds a whole cropped image.
    std::memset(ref.srcFrameBuffer, 0, static_cast<size_t>(1280) * 720 * c.frameBytes);
}

INSTANTIATE_TEST_SUITE_P(BytesPerPixel, ApplyInitParametersPixels,
                         ::testing::Values(PixelCase{"Rgb24", 3, AV_PIX_FMT_RGB24, 3},
                                           PixelCase{"Rgba", 4, AV_PIX_FMT_RGBA, 4},
                                           PixelCase{"AnyOtherMeansRgba", 2, AV_PIX_FMT_RGBA, 4}),
                         CaseName<PixelCase>);

TEST(ApplyInitParameters, YuvFrameIsYuv420pOfTheOutputSizeWithoutRowGaps) {
    Call call;
    call.width = 1366;
    call.height = 768;
    ASSERT_TRUE(Apply(call));
    const ReferenceConversion ref(gRecorder.video);
    const AVFrame* yuv = ref.yuvFrame;
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(yuv->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(yuv->width, 1280);
    EXPECT_EQ(yuv->height, 720);
    EXPECT_EQ(yuv->linesize[0], 1280);
    EXPECT_EQ(yuv->linesize[1], 640);
    EXPECT_EQ(yuv->linesize[2], 640);
    ASSERT_NE(yuv->data[0], nullptr);
    ASSERT_NE(yuv->data[1], nullptr);
    ASSERT_NE(yuv->data[2], nullptr);
    // The planes are as large as the queue's frame layout says.
    std::memset(yuv->data[0], 1, 1280 * 720);
    std::memset(yuv->data[1], 2, 1280 * 720 / 4);
    std::memset(yuv->data[2], 3, 1280 * 720 / 4);
    EXPECT_EQ(1280 * 720 + 2 * (1280 * 720 / 4), sorvane::VideoFrameBytesFor(gRecorder.video.outWidth, gRecorder.video.outHeight));
}

TEST(ApplyInitParameters, YuvRowsHaveNoGapsForEveryLandscapeWidth) {
    // Widths whose chroma rows (160, 480 bytes) are not a multiple of 32 or 64, so
    // an aligned buffer would show as wider rows.
    struct Case {
        int32_t width, height;
    };
    for (const Case c : {Case{320, 240}, Case{960, 540}, Case{768, 432}, Case{3840, 2160}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        Call call;
        call.width = c.width;
        call.height = c.height;
        ASSERT_TRUE(Apply(call));
        ASSERT_EQ(gRecorder.video.outWidth, c.width);
        const ReferenceConversion ref(gRecorder.video);
        const AVFrame* yuv = ref.yuvFrame;
        ASSERT_NE(yuv, nullptr);
        EXPECT_EQ(yuv->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(yuv->width, c.width);
        EXPECT_EQ(yuv->height, c.height);
        EXPECT_EQ(yuv->linesize[0], c.width);
        EXPECT_EQ(yuv->linesize[1], c.width / 2);
        EXPECT_EQ(yuv->linesize[2], c.width / 2);
        EXPECT_EQ(sorvane::VideoFrameBytesFor(gRecorder.video.outWidth, gRecorder.video.outHeight), c.width * c.height * 3 / 2);
    }
}

TEST(ApplyInitParameters, ScalerConvertsTheSourceFrameIntoTheYuvFrame) {
    // A white image through the reference: srcFrame's plane over a block of exactly
    // outWidth x outHeight x bytesPerPixel bytes.
    for (int32_t bpp : {3, 4}) {
        SCOPED_TRACE(bpp);
        Call call;
        call.bytesPerPixel = bpp;
        ASSERT_TRUE(Apply(call));
        const ReferenceConversion ref(gRecorder.video);
        ASSERT_TRUE(ref.ok());
        std::memset(ref.srcFrameBuffer, 0xFF, static_cast<size_t>(640) * 480 * bpp);
        const int rows = sws_scale(ref.scaler, ref.srcFrame->data, ref.srcFrame->linesize, 0, ref.srcFrame->height,
                                   ref.yuvFrame->data, ref.yuvFrame->linesize);
        EXPECT_EQ(rows, 480);
        EXPECT_NEAR(ref.yuvFrame->data[0][0], 235, 1);
        EXPECT_NEAR(ref.yuvFrame->data[0][640 * 480 - 1], 235, 1);
        EXPECT_NEAR(ref.yuvFrame->data[1][0], 128, 1);
        EXPECT_NEAR(ref.yuvFrame->data[2][320 * 240 - 1], 128, 1);
    }
}

// ---- probeMicrophone ----

TEST(ApplyInitParameters, ProbeMicrophoneClearedBySameNameAndSpeaker) {
    ASSERT_TRUE(gRecorder.sound.probeMicrophone);
    Call call;
    call.micName = "USB Mic";
    call.speaker = false;
    ASSERT_TRUE(Apply(call));
    EXPECT_TRUE(gRecorder.sound.probeMicrophone) << "the name differs from the stored empty one";
    ASSERT_TRUE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone);
}

TEST(ApplyInitParameters, ProbeMicrophoneClearedBySameValuesAsConstruction) {
    // The first call is compared with the construction values: empty name, no speaker.
    Call call;
    ASSERT_TRUE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone);
}

TEST(ApplyInitParameters, ProbeMicrophoneKeptByADifferentName) {
    Call call;
    call.micName = "USB Mic";
    ASSERT_TRUE(Apply(call));
    call.micName = "USB Mic 2";
    ASSERT_TRUE(Apply(call));
    EXPECT_TRUE(gRecorder.sound.probeMicrophone);
    // A prefix is a different name too (same bytes but not the same length).
    call.micName = "USB Mic";
    ASSERT_TRUE(Apply(call));
    EXPECT_TRUE(gRecorder.sound.probeMicrophone);
}

TEST(ApplyInitParameters, ProbeMicrophoneKeptByADifferentSpeaker) {
    Call call;
    call.micName = "USB Mic";
    call.speaker = false;
    ASSERT_TRUE(Apply(call));
    call.speaker = true;
    ASSERT_TRUE(Apply(call));
    EXPECT_TRUE(gRecorder.sound.probeMicrophone);
}

TEST(ApplyInitParameters, ProbeMicrophoneNeverSetTrue) {
    Call call;
    call.micName = "USB Mic";
    ASSERT_TRUE(Apply(call));
    gRecorder.sound.probeMicrophone = false;
    call.micName = "Another Mic";
    ASSERT_TRUE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone) << "a different name must leave the flag as it was";
    call.speaker = true;
    ASSERT_TRUE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone) << "a different speaker must leave the flag as it was";
    // Also on a call that fails later: the rule runs before any check.
    call.micName = "Third Mic";
    call.flag = 9;
    EXPECT_FALSE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone);
}

TEST(ApplyInitParameters, ProbeMicrophoneRuleRunsBeforeTheChecks) {
    Call call;
    call.micName = "USB Mic";
    ASSERT_TRUE(Apply(call));
    call.width = 300;
    call.height = 200;  // fails at the size snap, after the rule has run
    EXPECT_FALSE(Apply(call));
    EXPECT_FALSE(gRecorder.sound.probeMicrophone);
}

// ---- a second call ----

TEST(ApplyInitParameters, SecondCallReplacesTheFirstCallsObjects) {
    Call first;
    first.width = 640;
    first.height = 480;
    first.bytesPerPixel = 4;
    ASSERT_TRUE(Apply(first));
    ASSERT_NE(gRecorder.video.latestImage, nullptr);
    ASSERT_TRUE(ReferenceConversion(gRecorder.video).ok());

    Call second;
    second.width = 1920;
    second.height = 1080;
    second.bytesPerPixel = 3;
    ASSERT_TRUE(Apply(second));
    // The image block and the geometry now describe the second call (the first block
    // is freed: a leak check under valgrind or AddressSanitizer sees it if not).
    ASSERT_NE(gRecorder.video.latestImage, nullptr);
    EXPECT_EQ(gRecorder.video.latestImageBytes, 1920 * 1080 * 3);
    {
        const ReferenceConversion ref(gRecorder.video);
        ASSERT_TRUE(ref.ok());
        EXPECT_EQ(ref.srcFrame->data[0], ref.srcFrameBuffer);
        EXPECT_EQ(ref.srcFrame->linesize[0], 3 * 1920);
        EXPECT_EQ(ref.srcFrame->height, 1080);
        EXPECT_EQ(ref.yuvFrame->width, 1920);
        EXPECT_EQ(ref.yuvFrame->height, 1080);
        EXPECT_EQ(ref.yuvFrame->linesize[0], 1920);
        EXPECT_EQ(SwsOption(ref, "src_format"), AV_PIX_FMT_RGB24);
        EXPECT_EQ(SwsOption(ref, "srcw"), 1920);
        EXPECT_EQ(SwsOption(ref, "srch"), 1080);
        // Every new block is as large as the second call needs.
        std::memset(gRecorder.video.latestImage, 1, gRecorder.video.latestImageBytes);
        std::memset(ref.srcFrameBuffer, 2, static_cast<size_t>(1920) * 1080 * 3);
        std::memset(ref.yuvFrame->data[0], 3, 1920 * 1080);
        std::memset(ref.yuvFrame->data[1], 4, 1920 * 1080 / 4);
        std::memset(ref.yuvFrame->data[2], 5, 1920 * 1080 / 4);
    }

    // A third call of the first size still works, and the release afterwards too.
    ASSERT_TRUE(Apply(first));
    {
        const ReferenceConversion ref(gRecorder.video);
        ASSERT_TRUE(ref.ok());
        EXPECT_EQ(ref.yuvFrame->width, 640);
        EXPECT_EQ(ref.srcFrame->linesize[0], 4 * 640);
    }
    EXPECT_EQ(gRecorder.video.latestImageBytes, 640 * 480 * 4);
    gRecorder.ReleaseRecorder();
    EXPECT_EQ(gRecorder.video.latestImage, nullptr);
}

TEST(ApplyInitParameters, SecondCallAfterAFailedOneReplacesItsObjects) {
    Call call;
    ASSERT_TRUE(Apply(call));
    Call bad = call;
    bad.flag = 4;  // fails after allocating latestImage
    EXPECT_FALSE(Apply(bad));
    ASSERT_TRUE(Apply(call));
    EXPECT_EQ(gRecorder.video.latestImageBytes, 640 * 480 * 4);
    std::memset(gRecorder.video.latestImage, 0, gRecorder.video.latestImageBytes);
}
