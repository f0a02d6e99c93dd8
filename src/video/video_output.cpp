#include "video/video_output.h"

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "video/output_format.h"

namespace sorvane {
namespace {

// The H.264 settings every recording uses; rate control and speed stay the encoder's.
struct H264Settings {
    int profile = FF_PROFILE_H264_HIGH;
    int level = 50;
    int gopSize = 250;   // a keyframe at the latest every 250 frames
    int keyintMin = 25;
    int maxBFrames = 0;  // frames leave the encoder in the order they came: pts stay the slots
    int refs = 1;
    AVColorSpace colorspace = AVCOL_SPC_SMPTE170M;  // BT.601, what the RGB conversion uses
    AVColorPrimaries primaries = AVCOL_PRI_SMPTE170M;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_SMPTE170M;
};
constexpr H264Settings kH264;

void ApplyH264Settings(AVCodecContext* enc, const AVOutputFormat* container, const H264Settings& s) {
    enc->profile = s.profile;
    enc->level = s.level;
    enc->gop_size = s.gopSize;
    enc->keyint_min = s.keyintMin;
    enc->max_b_frames = s.maxBFrames;
    enc->has_b_frames = s.maxBFrames;
    enc->refs = s.refs;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->colorspace = s.colorspace;
    enc->color_primaries = s.primaries;
    enc->color_trc = s.transfer;
    enc->codec_tag = 0;
    // Only a container that stores the parameter sets once gets them apart from the
    // stream: MPEG-TS and FLV streams need them in-band, before every keyframe, or a
    // reader that joins late cannot decode anything.
    if (container->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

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
    enc->width = r.outWidth;
    enc->height = r.outHeight;
    enc->time_base = AVRational{1, r.fps};
    enc->framerate = AVRational{r.fps, 1};
    ApplyH264Settings(enc, r.output->oformat, kH264);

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
