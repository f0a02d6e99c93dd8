/*
 * Decodes one video stream of a file or device with FFmpeg and scales its frames into packed RGB
 * images. Open has to succeed before Next, which feeds packets to the decoder until a frame comes
 * out. SecondsOf remembers its last result, so it should see the frames in order, once each.
 * FitConverter shares nothing with the decoder but the frame it is given, and keeps its scaler
 * from one picture to the next.
 */
#include "picture_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace sorvane_record {
namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// JPEG decoders report full-range YUV as formats of their own, which swscale
// warns about; the plain format with the range set is the same picture.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange) {
    // *fullRange is only ever raised here, so a range the caller has already read from the frame
    // survives the default case.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

}  // namespace

// These calls accept null pointers, which is why Open can return halfway through without freeing
// anything: what it had allocated is released here.
PictureDecoder::~PictureDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&input_);
}

bool PictureDecoder::Open(const std::string& path, const AVInputFormat* format, AVDictionary** options,
                          std::string* error) {
    int rc = avformat_open_input(&input_, path.c_str(), format, options);
    if (rc < 0) {
        *error = "cannot open '" + path + "': " + AvError(rc);
        return false;
    }
    if ((rc = avformat_find_stream_info(input_, nullptr)) < 0) {
        *error = "cannot read '" + path + "': " + AvError(rc);
        return false;
    }
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) {
        *error = "'" + path + "' holds no picture that can be decoded";
        return false;
    }
    AVStream* stream = input_->streams[stream_];
    decoder_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!decoder_ || !packet_ || !frame_ || avcodec_parameters_to_context(decoder_, stream->codecpar) < 0) {
        *error = "out of memory opening '" + path + "'";
        return false;
    }
    // Tells the decoder the unit of the packets' timestamps, which come in the stream's time base.
    decoder_->pkt_timebase = stream->time_base;
    if ((rc = avcodec_open2(decoder_, codec, nullptr)) < 0) {
        *error = "cannot decode '" + path + "': " + AvError(rc);
        return false;
    }
    frameRate_ = av_guess_frame_rate(input_, stream, nullptr);
    return true;
}

// Asks the decoder for a frame first and reads on only when it wants more input, since one packet
// may yield no frame or several. The same frame_ is refilled each time, which ends the life of the
// picture returned before.
const AVFrame* PictureDecoder::Next(std::string* error) {
    for (;;) {
        const int got = avcodec_receive_frame(decoder_, frame_);
        if (got == 0) return frame_;
        if (got == AVERROR_EOF) return nullptr;
        if (got != AVERROR(EAGAIN)) {
            *error = "decoding failed: " + AvError(got);
            return nullptr;
        }
        // No input is left to give once the decoder is draining, so asking again would loop
        // forever.
        if (draining_) return nullptr;
        const int read = av_read_frame(input_, packet_);
        if (read < 0) {
            // The end of the file: the decoder gives up the pictures it still holds.
            draining_ = true;
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        // Packets of other streams, such as sound, are read and dropped.
        if (packet_->stream_index == stream_) {
            const int sent = avcodec_send_packet(decoder_, packet_);
            // A damaged packet costs its picture, not the rest of the clip.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                av_packet_unref(packet_);
                *error = "decoding failed: " + AvError(sent);
                return nullptr;
            }
        }
        // The decoder keeps its own reference to what it needs, so the packet is released after
        // each read, sent or not.
        av_packet_unref(packet_);
    }
}

double PictureDecoder::SecondsOf(const AVFrame* frame) {
    // The length of one frame, for pictures without a timestamp: 1/30 s at 30 fps, 0.04 s when the
    // rate is unknown.
    const double step = frameRate_.num > 0 ? av_q2d(av_inv_q(frameRate_)) : 1.0 / 25;
    const int64_t pts = frame->best_effort_timestamp;
    double seconds;
    if (pts == AV_NOPTS_VALUE) {
        // A negative lastSeconds_ means no time has been given out yet. At an unknown rate,
        // pictures without timestamps land at 0, 0.04, 0.08 and so on.
        seconds = lastSeconds_ < 0 ? 0 : lastSeconds_ + step;
    } else {
        // The first timestamp becomes zero. With a time base of 1/90000, a first value of 9000 and
        // a next one of 12000 give 0 and 3000/90000, about 0.033 s.
        if (firstPts_ == INT64_MIN) firstPts_ = pts;
        seconds = static_cast<double>(pts - firstPts_) * av_q2d(input_->streams[stream_]->time_base);
    }
    // Time never runs backwards for the host, whatever the file says.
    seconds = std::max(seconds, lastSeconds_);
    lastSeconds_ = seconds;
    return seconds;
}

int PictureDecoder::Width() const { return decoder_ ? decoder_->width : 0; }
int PictureDecoder::Height() const { return decoder_ ? decoder_->height : 0; }

FitConverter::FitConverter(int width, int height, int bytesPerPixel)
    : width_(width), height_(height), bpp_(bytesPerPixel) {}

FitConverter::~FitConverter() { sws_freeContext(scaler_); }

bool FitConverter::Convert(const AVFrame* frame, std::vector<unsigned char>* image) {
    const size_t stride = static_cast<size_t>(width_) * bpp_;
    image->assign(stride * height_, 0);
    // Zeroed bytes are black but also transparent in RGBA, so each pixel's fourth byte is set to
    // opaque for the bars.
    if (bpp_ == 4)
        for (size_t i = 3; i < image->size(); i += 4) (*image)[i] = 255;

    // The largest rectangle of the picture's shape that fits, centred.
    const double scale = std::min(static_cast<double>(width_) / frame->width, static_cast<double>(height_) / frame->height);
    // A 1920x1080 picture in 640x480 has scale 1/3, giving 640x360 at x 0, y 60. The clamp keeps a
    // very thin picture at least one pixel wide or high: 4000x1 would otherwise round to a height
    // of 0.
    const int w = std::clamp(static_cast<int>(std::lround(frame->width * scale)), 1, width_);
    const int h = std::clamp(static_cast<int>(std::lround(frame->height * scale)), 1, height_);
    const int x = (width_ - w) / 2, y = (height_ - h) / 2;

    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat from = PlainFormat(static_cast<AVPixelFormat>(frame->format), &fullRange);
    const AVPixelFormat to = bpp_ == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
    // Returns the old scaler when nothing has changed, else frees it and makes a new one, so the
    // result must replace scaler_ even when it is null.
    scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height, from, w, h, to, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
    if (!scaler_) return false;
    // YUV pictures carry their matrix and range; grey and RGB ones keep swscale's
    // defaults (grey counts as full range there).
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(from);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3) {
        const int space = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
        // Set for each picture, because the matrix or range can change while the scaler is reused.
        // The output is full range; 0 and the two values of 1 << 16 are neutral brightness,
        // contrast and saturation.
        sws_setColorspaceDetails(scaler_, sws_getCoefficients(space), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }

    // Points at the fitted rectangle's top left pixel, while the stride stays that of the whole
    // image so that rows line up. In the 640x480 RGBA example it is 60 * 2560 = 153600 bytes in.
    uint8_t* dst[4] = {image->data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp_};
    const int dstStride[4] = {static_cast<int>(stride)};
    return sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, dst, dstStride) == h;
}

}  // namespace sorvane_record
