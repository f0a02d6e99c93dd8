#pragma once
#include <cstdint>

namespace sorvane {

struct RecorderState;

enum ImageFlip : uint32_t { FlipNone = 0, FlipMirror = 1, FlipVertical = 2, FlipRotate180 = 3 };

// Copies the outWidth x outHeight window at (cropX, cropY) of an image with rows of
// srcWidth pixels into window (rows without gaps), oriented by flip. Pixels of
// bytesPerPixel bytes move whole.
void CopyWindow(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                int32_t outWidth, int32_t outHeight, uint32_t flip, uint8_t* window);

// Thread body: samples the latest image at fps into videoQueue until Stop.
// Sets samplerEnded as its last action.
void VideoSampler(RecorderState* recorder);

}  // namespace sorvane
