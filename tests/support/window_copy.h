#pragma once
// The orientation table applied byte for byte: the reference the sampler's conversion
// is held to, in the conversion tests and the benchmarks.
#include <cstdint>

#include "video/image_flip.h"

namespace sorvane_test {

// Copies the outWidth x outHeight window at (cropX, cropY) of an image with rows of
// srcWidth pixels into window (rows without gaps), turned by flip. Pixels of
// bytesPerPixel bytes move whole.
void CopyWindow(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                int32_t outWidth, int32_t outHeight, sorvane::ImageFlip flip, uint8_t* window);

}  // namespace sorvane_test
