// The H.264 level a stream declares fits its size and rate: the lowest from 5.0 up,
// so that decoders built to a level take it, and x264 finds nothing to warn about.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/ffmpeg.h"
#include "video/video_encoder.h"
#include "video/video_part.h"

namespace {

struct LevelCase {
    int width, height, fps;
    int level;  // level_idc expected
};

const LevelCase kCases[] = {
    {320, 240, 1, 50},
    {1280, 720, 240, 51},    // 3600 MBs at 240 fps: past 5.0's rate
    {1920, 1080, 60, 50},
    {1920, 1080, 240, 52},   // 1,958,400 MBs/s
    {2560, 1440, 60, 51},    // 14400 MBs: fits 5.0's frame, not its rate
    {3840, 2160, 30, 51},    // 32400 MBs: past 5.0's frame size
    {2160, 3840, 30, 51},
    {3840, 2160, 60, 52},
};

TEST(H264Level, IsTheLowestThatTakesTheSizeAndTheRate) {
    for (const LevelCase& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
        EXPECT_EQ(sorvane::H264LevelFor(c.width, c.height, c.fps), c.level);
    }
}

std::mutex logMutex;
std::string encoderLog;

void CollectLog(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    std::string line(1024, '\0');
    int prefix = 1;
    av_log_format_line(avcl, level, format, args, line.data(), static_cast<int>(line.size()), &prefix);
    line.resize(std::strlen(line.c_str()));
    std::lock_guard<std::mutex> lock(logMutex);
    encoderLog += line;
}

// level_idc of the first sequence parameter set in the encoder's global header.
int DeclaredLevel(const AVCodecContext* enc) {
    for (int i = 0; i + 6 < enc->extradata_size; ++i) {
        const uint8_t* d = enc->extradata + i;
        if (d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] & 0x1f) == 7) return d[6];
    }
    return -1;
}

TEST(H264Level, TheEncoderDeclaresItAndDoesNotWarn) {
    av_log_set_callback(CollectLog);
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    ASSERT_NE(mp4, nullptr);
    for (const LevelCase& c : {kCases[2], kCases[5], kCases[6], kCases[7]}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
        sorvane::VideoPart v;
        v.outWidth = c.width;
        v.outHeight = c.height;
        v.fps = c.fps;
        encoderLog.clear();
        AVCodecContext* enc = sorvane::OpenVideoEncoder(v, mp4);
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(DeclaredLevel(enc), c.level);
        EXPECT_EQ(enc->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(enc->colorspace, AVCOL_SPC_SMPTE170M);
        avcodec_free_context(&enc);
        std::lock_guard<std::mutex> lock(logMutex);
        EXPECT_EQ(encoderLog.find("level"), std::string::npos) << encoderLog;
    }
    av_log_set_callback(av_log_default_callback);
}

}  // namespace
