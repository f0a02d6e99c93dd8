#include "video/video_encoder.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "video/video_part.h"

namespace sorvane {
namespace {

// The H.264 settings every recording uses; rate control and speed stay the encoder's.
// The level follows the size and the rate (H264LevelFor).
struct H264Settings {
    int profile = FF_PROFILE_H264_HIGH;
    int gopSize = 250;   // a keyframe at the latest every 250 frames
    int keyintMin = 25;
    int maxBFrames = 0;  // frames leave the encoder in the order they came: pts stay the slots
    int refs = 1;
    AVColorSpace colorspace = AVCOL_SPC_SMPTE170M;  // BT.601, what the RGB conversion uses
    AVColorPrimaries primaries = AVCOL_PRI_SMPTE170M;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_SMPTE170M;
    AVColorRange range = AVCOL_RANGE_MPEG;  // limited range, what the conversion writes
};
constexpr H264Settings kH264;

// The limits of the H.264 levels a recording may need: the largest frame and the
// largest macroblock rate. Decoders are built to a level, so a stream that claims one
// it exceeds may be refused by strict hardware decoders.
struct H264Level {
    int level;             // level_idc: 50 is level 5.0
    int64_t maxFrameMbs;   // MaxFS
    int64_t maxMbsPerSec;  // MaxMBPS
};
constexpr H264Level kH264Levels[] = {
    {50, 22080, 589824}, {51, 36864, 983040}, {52, 36864, 2073600},
    {60, 139264, 4177920}, {61, 139264, 8355840}, {62, 139264, 16711680},
};

void ApplyH264Settings(AVCodecContext* enc, const AVOutputFormat* container, const H264Settings& s) {
    enc->profile = s.profile;
    enc->level = H264LevelFor(enc->width, enc->height, enc->framerate.num);
    enc->gop_size = s.gopSize;
    enc->keyint_min = s.keyintMin;
    enc->max_b_frames = s.maxBFrames;
    enc->has_b_frames = s.maxBFrames;
    enc->refs = s.refs;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->colorspace = s.colorspace;
    enc->color_primaries = s.primaries;
    enc->color_trc = s.transfer;
    enc->color_range = s.range;
    enc->codec_tag = 0;
    // Only a container that stores the parameter sets once gets them apart from the
    // stream: MPEG-TS and FLV streams need them in-band, before every keyframe, or a
    // reader that joins late cannot decode anything.
    if (container->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// OpenH264 (the LGPL build's encoder, through FFmpeg's libopenh264) has no
// constant-quality mode: it is given a bit rate in bits per pixel of each frame, where
// its quality stops paying for more bits (bench/RESULTS.md: x264's default quality
// takes it 2.3 times x264's rate at 640x480, 8 times at 720p, and is out of reach
// above); on still screens it stays well below the rate. Its other differences: it
// takes no level (it states its own) and no minimum key interval, and it never makes
// B-frames.
constexpr double kOpenH264BitsPerPixel = 0.10;

int64_t OpenH264BitRate(int32_t width, int32_t height, int32_t fps) {
    return static_cast<int64_t>(kOpenH264BitsPerPixel * width * height * fps);
}

// OpenH264 encodes a frame's slices in parallel, one thread each; one thread keeps
// up with 1080p30 on a third of a core but not with 2160p30 (bench/RESULTS.md). So one
// thread and slice per 1080p30's worth of macroblocks, at most four: each slice costs
// bits, and left to itself OpenH264 would cut as many as the machine has cores.
int OpenH264Threads(int32_t width, int32_t height, int32_t fps) {
    constexpr int64_t kMbsPerSecondPerThread = 8160 * 30;  // 1920x1080 at 30 fps
    const int64_t mbsPerSecond = static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16) * fps;
    return static_cast<int>(std::clamp<int64_t>((mbsPerSecond + kMbsPerSecondPerThread - 1) / kMbsPerSecondPerThread, 1, 4));
}

// The encoder the library is built for (SORVANE_H264_ENCODER): x264 in the default
// build, OpenH264 in the one without GPL code, whose FFmpeg has no x264.
constexpr std::string_view kEncoderName = SORVANE_H264_ENCODER;
constexpr bool kOpenH264 = kEncoderName == "libopenh264";

}  // namespace

int H264LevelFor(int32_t width, int32_t height, int32_t fps) {
    const int64_t frameMbs = static_cast<int64_t>((width + 15) / 16) * ((height + 15) / 16);
    for (const H264Level& l : kH264Levels)
        if (frameMbs <= l.maxFrameMbs && frameMbs * fps <= l.maxMbsPerSec) return l.level;
    return kH264Levels[std::size(kH264Levels) - 1].level;
}

AVCodecContext* OpenVideoEncoder(const VideoPart& v, const AVOutputFormat* container) {
    const AVCodec* codec = avcodec_find_encoder_by_name(kEncoderName.data());
    if (!codec) {
        Log("Codec %s not found\n", kEncoderName.data());
        return nullptr;
    }
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    if (!enc) {
        Log("Codec context allocate failed\n");
        return nullptr;
    }
    enc->width = v.outWidth;
    enc->height = v.outHeight;
    enc->time_base = AVRational{1, v.fps};
    enc->framerate = AVRational{v.fps, 1};
    ApplyH264Settings(enc, container, kH264);
    if (kOpenH264) {
        enc->bit_rate = OpenH264BitRate(enc->width, enc->height, v.fps);
        enc->thread_count = enc->slices = OpenH264Threads(enc->width, enc->height, v.fps);
    }

    const int opened = avcodec_open2(enc, codec, nullptr);
    if (opened < 0) {
        Log("Can not open codec: %s", AvErrorText(opened).c_str());
        avcodec_free_context(&enc);
        return nullptr;
    }
    // Without constant quality the rate is the setting that matters: the OpenH264
    // build says what it encodes with.
    if (kOpenH264) {
        const char* profile = avcodec_profile_name(AV_CODEC_ID_H264, enc->profile);
        Log("H.264 encoder: libopenh264, profile %s, %lld kb/s\n", profile ? profile : "unknown",
            static_cast<long long>(enc->bit_rate / 1000));
    }
    return enc;
}

}  // namespace sorvane
