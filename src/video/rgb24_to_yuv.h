#pragma once
// R,G,B rows straight to YUV 4:2:0 in one pass, the orientation applied while reading.
// libyuv goes through an R,G,B,A row first on x86, which costs about half as much again
// as the conversion itself.
#include <cstdint>

#include "video/window_to_yuv.h"

namespace sorvane {

// Whether this processor runs the one-pass routine (AVX2); otherwise the caller converts
// with libyuv.
bool Rgb24OnePassAvailable();

// Converts the width x height window whose top-left pixel is at `first` (rows `stride`
// bytes apart, 3 bytes a pixel in R,G,B order) into the planes of yuv, oriented as
// `orientation` says. The same arithmetic as libyuv's x86 routines (BT.601 limited
// range; chroma from the rounded average of each 2 x 2 block). Reads no byte outside
// the window's rows. Only where Rgb24OnePassAvailable().
void Rgb24WindowToYuv(const uint8_t* first, int stride, int width, int height, WindowOrientation orientation,
                      uint8_t* const planes[3], const int strides[3]);

}  // namespace sorvane
