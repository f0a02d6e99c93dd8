#pragma once
// The sampler's conversion: the crop window of the host's RGB image straight to
// YUV 4:2:0, oriented by flip, with no intermediate copy of the pixels.
#include <cstdint>

struct AVFrame;

namespace sorvane {

// What a flip asks of the conversion: rows read bottom-up, and a mirror pass after it.
struct WindowOrientation {
    bool upsideDown;
    bool mirrored;
};
WindowOrientation OrientationOf(uint32_t flip);

// Converts the outWidth x outHeight window at (cropX, cropY) of an image with rows of
// srcWidth pixels (R,G,B with bytesPerPixel 3, otherwise R,G,B,A) into yuv's planes,
// read bottom-up when upsideDown. The caller holds the image's lock for this only.
void WindowToYuv(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                 int32_t outWidth, int32_t outHeight, bool upsideDown, AVFrame* yuv);

// Left and right exchanged, from one YUV 4:2:0 frame into another of the same size.
void MirrorYuv(const AVFrame* from, AVFrame* to);

}  // namespace sorvane
