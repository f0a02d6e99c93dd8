#pragma once
#include <cstdint>

namespace sorvane {

// Picks the standard size to encode an image of width x height at: one that fits
// inside it, near its width. 0 on success, -1 when the image is smaller than every
// standard size of its orientation.
int SnapToStandardResolution(int32_t width, int32_t height, int32_t* outWidth, int32_t* outHeight);

}  // namespace sorvane
