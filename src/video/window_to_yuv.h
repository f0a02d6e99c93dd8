#pragma once
// The sampler's conversion: the crop window of the host's RGB image straight to
// YUV 4:2:0, oriented by flip, with no intermediate copy of the pixels.
#include <cstdint>

#include "video/image_flip.h"

struct AVFrame;

namespace sorvane {

// Rows of the window a mirrored conversion passes through its strip frame at a time:
// small enough that the strip stays in the core's cache between the conversion and
// the mirror, so mirroring costs no extra pass over memory. Even, for 4:2:0.
constexpr int kMirrorStripRows = 16;

// Converts the outWidth x outHeight window at (cropX, cropY) of an image with rows of
// srcWidth pixels (R,G,B with bytesPerPixel 3, otherwise R,G,B,A) into yuv's planes,
// turned by flip: in one pass where the processor allows it, otherwise
// with libyuv, where a mirrored conversion needs `strip`, a YUV 4:2:0 frame of outWidth x
// kMirrorStripRows (null is enough when OnePassYuvAvailable() or not mirrored).
void WindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                 int32_t outWidth, int32_t outHeight, ImageFlip flip, AVFrame* yuv, AVFrame* strip);

// The same with libyuv alone: what WindowToYuv does on a processor without AVX2.
void LibyuvWindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                       int32_t outWidth, int32_t outHeight, ImageFlip flip, AVFrame* yuv, AVFrame* strip);

}  // namespace sorvane
