/*
 * Prepares a source frame, a YUV frame and a swscale context for one VideoPart's output size, then
 * converts images through them one at a time. Convert fills the packed source buffer with
 * CopyWindow and scales it into the YUV frame, so each result overwrites the one before. A
 * constructor that fails partway leaves a pointer null, which makes ok() false and Convert refuse.
 */
#include "support/reference_conversion.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/ffmpeg.h"
#include "support/window_copy.h"
#include "video/video_part.h"

namespace sorvane_test {

ReferenceConversion::ReferenceConversion(const sorvane::VideoPart& v) : v_(v) {
    const AVPixelFormat format = v.bytesPerPixel == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
    srcFrame = av_frame_alloc();
    // Alignment 1 means rows without gaps: 640 x 480 in RGB24 takes 640 * 3 * 480 = 921600 bytes,
    // before the padding.
    const int srcBytes = av_image_get_buffer_size(format, v.outWidth, v.outHeight, 1);
    if (srcBytes > 0) srcFrameBuffer = static_cast<uint8_t*>(av_mallocz(srcBytes + kConverterPadding));
    if (!srcFrame || !srcFrameBuffer ||
        av_image_fill_arrays(srcFrame->data, srcFrame->linesize, srcFrameBuffer, format, v.outWidth, v.outHeight, 1) <
            0) {
        // Nulls srcFrame, so ok() is false even if the buffer was allocated; the destructor still
        // frees that buffer.
        av_frame_free(&srcFrame);
        return;
    }
    srcFrame->width = v.outWidth;
    srcFrame->height = v.outHeight;
    srcFrame->format = format;

    scaler = sws_getContext(v.outWidth, v.outHeight, format, v.outWidth, v.outHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                            nullptr, nullptr, nullptr);

    yuvFrame = av_frame_alloc();
    if (!yuvFrame) return;
    yuvFrame->width = v.outWidth;
    yuvFrame->height = v.outHeight;
    yuvFrame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(yuvFrame, 1) < 0) av_frame_free(&yuvFrame);
}

ReferenceConversion::~ReferenceConversion() {
    av_frame_free(&srcFrame);
    av_freep(&srcFrameBuffer);
    av_frame_free(&yuvFrame);
    sws_freeContext(scaler);
}

bool ReferenceConversion::Convert(const uint8_t* image) {
    if (!ok()) return false;
    CopyWindow(image, v_.srcWidth, v_.bytesPerPixel, v_.cropX, v_.cropY, v_.outWidth, v_.outHeight, v_.flip,
               srcFrameBuffer);
    return sws_scale(scaler, srcFrame->data, srcFrame->linesize, 0, v_.outHeight, yuvFrame->data, yuvFrame->linesize) ==
           v_.outHeight;
}

}  // namespace sorvane_test
