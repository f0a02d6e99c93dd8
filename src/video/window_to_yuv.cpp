#include "video/window_to_yuv.h"

#include <libyuv.h>

#include <algorithm>

#include "core/ffmpeg.h"
#include "video/one_pass_yuv.h"

namespace sorvane {
namespace {

struct Planes {
    uint8_t* data[3];
    int stride[3];
};

// Planes of frame from luma row `row` on (row even).
Planes PlanesFrom(const AVFrame* frame, int row) {
    Planes p{};
    for (int i = 0; i < 3; ++i) {
        p.stride[i] = frame->linesize[i];
        p.data[i] = frame->data[i] + static_cast<ptrdiff_t>(i ? row / 2 : row) * frame->linesize[i];
    }
    return p;
}

// A negative height makes the routine read from the last row up. In libyuv's names the
// byte order in memory is reversed: R,G,B is "RAW" and R,G,B,A is "ABGR". Both use the
// BT.601 limited-range matrix of the encoder's colour description.
void RgbToYuv(const uint8_t* src, int stride, int bpp, const Planes& to, int width, int height) {
    if (bpp == 3)
        libyuv::RAWToI420(src, stride, to.data[0], to.stride[0], to.data[1], to.stride[1], to.data[2], to.stride[2],
                          width, height);
    else
        libyuv::ABGRToI420(src, stride, to.data[0], to.stride[0], to.data[1], to.stride[1], to.data[2], to.stride[2],
                           width, height);
}

}  // namespace

void WindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                 int32_t outWidth, int32_t outHeight, ImageFlip flip, AVFrame* yuv, AVFrame* strip) {
    if (OnePassYuvAvailable()) {
        const int bpp = bytesPerPixel == 3 ? 3 : 4;
        const int stride = srcWidth * bpp;
        const uint8_t* first = image + static_cast<size_t>(cropY) * stride + static_cast<size_t>(cropX) * bpp;
        OnePassWindowToYuv(first, stride, bpp, outWidth, outHeight, flip, yuv->data, yuv->linesize);
        return;
    }
    LibyuvWindowToYuv(image, srcWidth, bytesPerPixel, cropX, cropY, outWidth, outHeight, flip, yuv, strip);
}

void LibyuvWindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                       int32_t outWidth, int32_t outHeight, ImageFlip flip, AVFrame* yuv, AVFrame* strip) {
    const int bpp = bytesPerPixel == 3 ? 3 : 4;
    const int stride = srcWidth * bpp;
    const uint8_t* first = image + static_cast<size_t>(cropY) * stride + static_cast<size_t>(cropX) * bpp;
    const bool upsideDown = RowsBottomUp(flip);
    if (!ColumnsMirrored(flip)) {
        RgbToYuv(first, stride, bpp, PlanesFrom(yuv, 0), outWidth, upsideDown ? -outHeight : outHeight);
        return;
    }
    const Planes stripPlanes = PlanesFrom(strip, 0);
    for (int row = 0; row < outHeight; row += kMirrorStripRows) {
        const int rows = std::min(kMirrorStripRows, outHeight - row);
        // Output rows row .. row + rows - 1 come from the same window rows, or, upside
        // down, from window rows outHeight - row - rows .. outHeight - row - 1 read upwards.
        const int from = upsideDown ? outHeight - row - rows : row;
        RgbToYuv(first + static_cast<ptrdiff_t>(from) * stride, stride, bpp, stripPlanes, outWidth,
                 upsideDown ? -rows : rows);
        const Planes to = PlanesFrom(yuv, row);
        libyuv::I420Mirror(stripPlanes.data[0], stripPlanes.stride[0], stripPlanes.data[1], stripPlanes.stride[1],
                           stripPlanes.data[2], stripPlanes.stride[2], to.data[0], to.stride[0], to.data[1],
                           to.stride[1], to.data[2], to.stride[2], outWidth, rows);
    }
}

}  // namespace sorvane
