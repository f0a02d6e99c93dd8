#include "video/window_to_yuv.h"

#include <libyuv.h>

#include "core/ffmpeg.h"
#include "video/video_sampler.h"

namespace sorvane {

WindowOrientation OrientationOf(uint32_t flip) {
    return {flip == FlipVertical || flip == FlipRotate180, flip == FlipMirror || flip == FlipRotate180};
}

void WindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                 int32_t outWidth, int32_t outHeight, bool upsideDown, AVFrame* yuv) {
    const int bpp = bytesPerPixel == 3 ? 3 : 4;
    const int stride = srcWidth * bpp;
    const uint8_t* first = image + static_cast<size_t>(cropY) * stride + static_cast<size_t>(cropX) * bpp;
    // A negative height makes the routine read the window from its last row up.
    const int height = upsideDown ? -outHeight : outHeight;
    // In libyuv's names the byte order in memory is reversed: R,G,B is "RAW" and
    // R,G,B,A is "ABGR". Both use the same BT.601 limited-range matrix as the encoder's
    // colour description.
    if (bpp == 3)
        libyuv::RAWToI420(first, stride, yuv->data[0], yuv->linesize[0], yuv->data[1], yuv->linesize[1],
                          yuv->data[2], yuv->linesize[2], outWidth, height);
    else
        libyuv::ABGRToI420(first, stride, yuv->data[0], yuv->linesize[0], yuv->data[1], yuv->linesize[1],
                           yuv->data[2], yuv->linesize[2], outWidth, height);
}

void MirrorYuv(const AVFrame* from, AVFrame* to) {
    libyuv::I420Mirror(from->data[0], from->linesize[0], from->data[1], from->linesize[1], from->data[2],
                       from->linesize[2], to->data[0], to->linesize[0], to->data[1], to->linesize[1], to->data[2],
                       to->linesize[2], from->width, from->height);
}

}  // namespace sorvane
