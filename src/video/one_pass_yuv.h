#pragma once
// R,G,B or R,G,B,A rows straight to YUV 4:2:0 in one pass, the flip applied while
// reading. libyuv goes through an R,G,B,A row first for R,G,B on x86 (about half as much
// again as the conversion itself) and has no mirroring conversion (a second pass).
#include <cstdint>

#include "video/image_flip.h"

namespace sorvane {

// Whether this processor runs the one-pass routine (AVX2); otherwise the caller converts
// with libyuv.
bool OnePassYuvAvailable();

// Converts the width x height window whose top-left pixel is at `first` (rows `stride`
// bytes apart; bpp 3: R,G,B, otherwise R,G,B,A, alpha ignored) into the planes of yuv,
// turned by flip. The same arithmetic as libyuv's x86 routines (BT.601
// limited range; chroma from the rounded average of each 2 x 2 block). Reads no byte
// outside the window's rows. Only where OnePassYuvAvailable().
void OnePassWindowToYuv(const uint8_t* first, int stride, int bpp, int width, int height, ImageFlip flip,
                        uint8_t* const planes[3], const int strides[3]);

}  // namespace sorvane
