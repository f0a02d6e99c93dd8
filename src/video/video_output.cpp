#include "video/video_output.h"

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "video/output_format.h"

namespace sorvane {
namespace {

// Encoder settings that stay fixed for every recording.
constexpr int kH264Level = 50;
constexpr int kGopSize = 250;
constexpr int kKeyintMin = 25;

}  // namespace

bool OpenVideoEncoderAndOutput() {
    RecorderState& r = gRecorder;
    avformat_alloc_output_context2(&r.output, ChooseOutputFormat(r.outputPath), nullptr, r.outputPath.c_str());
    if (!r.output) {
        Log("Failed to create output context.\n");
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        Log("Codec libx264 not found\n");
        return false;
    }
    r.videoEncoder = avcodec_alloc_context3(codec);
    if (!r.videoEncoder) {
        Log("Codec context allocate failed\n");
        return false;
    }
    AVCodecContext* enc = r.videoEncoder;
    enc->profile = FF_PROFILE_H264_HIGH;
    enc->level = kH264Level;
    enc->width = r.outWidth;
    enc->height = r.outHeight;
    enc->gop_size = kGopSize;
    enc->keyint_min = kKeyintMin;
    enc->max_b_frames = 0;
    enc->has_b_frames = 0;
    enc->refs = 1;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, r.fps};
    enc->framerate = AVRational{r.fps, 1};
    enc->colorspace = AVCOL_SPC_SMPTE170M;
    enc->color_primaries = AVCOL_PRI_SMPTE170M;
    enc->color_trc = AVCOL_TRC_SMPTE170M;
    enc->codec_tag = 0;
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    const int opened = avcodec_open2(enc, codec, nullptr);
    if (opened < 0) {
        char text[256] = {};
        av_strerror(opened, text, sizeof text);
        Log("Can not open codec: %s", text);
        return false;
    }

    AVStream* video = avformat_new_stream(r.output, nullptr);
    if (!video) {
        Log("Failed to create a video stream!\n");
        return false;
    }
    r.videoStreamIndex = video->index;
    video->time_base = AVRational{1, r.fps};
    int copied = avcodec_parameters_from_context(video->codecpar, enc);
    if (copied < 0) {
        Log("Output avcodec_parameters_from_context,error code:%d\n", copied);
        return false;
    }
    video->avg_frame_rate = AVRational{r.fps, 1};

    if (!OpenAudioEncoder()) return false;

    AVStream* audio = avformat_new_stream(r.output, nullptr);
    if (!audio) {
        Log("Failed to create an audio stream!\n");
        return false;
    }
    r.audioStreamIndex = audio->index;
    audio->time_base = AVRational{1, r.audioEncoder->sample_rate};
    copied = avcodec_parameters_from_context(audio->codecpar, r.audioEncoder);
    if (copied < 0) {
        Log("Output avcodec_parameters_from_context,error code%d:\n", copied);
        return false;
    }
    return true;
}

}  // namespace sorvane
