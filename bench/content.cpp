/*
 * Paints the pictures that the benchmarks encode. The constructor does the costly work once,
 * filling an image taller than one frame whose rows repeat, and Frame then only returns an address
 * inside it. DrawChangingFrame keeps no state and computes a whole picture at each call. Both
 * depend on nothing but their arguments, so repeated runs see the same pixels.
 */
#include "content.h"

#include <algorithm>

namespace sorvane_bench {
namespace {

uint32_t Hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

constexpr int kBlockW = 96, kBlockH = 64;

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

ScrollingContent::ScrollingContent(int width, int height, int bytesPerPixel)
    : width_(width), height_(height), bpp_(bytesPerPixel) {
    // Whole texture blocks per period, so the repeat is seamless.
    period_ = std::max(kBlockH, height / 2 / kBlockH * kBlockH);
    // The extra period_ rows let a frame start at any row below period_ and still end inside the
    // buffer: a height of 1080 gives a period of 512 and 1592 rows in all.
    const int rows = height + period_;
    pixels_.resize(static_cast<size_t>(width) * rows * bpp_);
    for (int y = 0; y < rows; ++y) {
        // Everything below is computed from ty, not y, so rows y and y + period_ match byte for
        // byte.
        const int ty = y % period_;
        uint8_t* row = pixels_.data() + static_cast<size_t>(y) * width * bpp_;
        for (int x = 0; x < width; ++x) {
            // A gradient page with flat panels, lines of fine "text" and a little noise:
            // something between a desktop and a camera picture for the encoder.
            int r = 40 + x * 150 / width, g = 60 + ty * 120 / period_, b = 90;
            const uint32_t block = Hash(static_cast<uint32_t>(x / kBlockW) * 7919U + static_cast<uint32_t>(ty / kBlockH));
            // The low two bits choose the kind of block; panel colours use higher bits and lie
            // between 80 and 207.
            switch (block % 4) {
                case 0:  // panel
                    r = 80 + static_cast<int>(block >> 8 & 127);
                    g = 80 + static_cast<int>(block >> 16 & 127);
                    b = 80 + static_cast<int>(block >> 24 & 127);
                    break;
                case 1:  // text: dark dots on light lines
                    if ((ty % 16) < 10) {
                        r = g = b = 230;
                        if ((Hash(static_cast<uint32_t>(x / 2) * 131U + static_cast<uint32_t>(ty / 2)) & 3) == 0)
                            r = g = b = 20;
                    }
                    break;
                default: break;
            }
            const int noise = static_cast<int>(Hash(static_cast<uint32_t>(x) * 2654435761U ^ static_cast<uint32_t>(ty)) & 7) - 4;
            uint8_t* p = row + static_cast<size_t>(x) * bpp_;
            p[0] = Clamp(r + noise);
            p[1] = Clamp(g + noise);
            p[2] = Clamp(b + noise);
            if (bpp_ == 4) p[3] = 255;
        }
    }
}

const uint8_t* ScrollingContent::Frame(int64_t n) const {
    // With a period of 512 the start row wraps after 128 frames. A negative n would point before
    // the buffer.
    const int64_t top = (n * kRowsPerFrame) % period_;
    return pixels_.data() + static_cast<size_t>(top) * width_ * bpp_;
}

void DrawChangingFrame(uint8_t* rgba, int width, int height, int n) {
    for (int y = 0; y < height; ++y) {
        uint8_t* p = rgba + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            // The bars are 80 pixels wide and move left by 8 pixels per frame.
            const unsigned bar = static_cast<unsigned>((x + 8 * n) / 80) % 8;
            const unsigned texture = static_cast<unsigned>((x * 7 + y * 13 + n * 31) ^ (x * y + n)) & 63;
            p[0] = static_cast<uint8_t>((bar & 1 ? 160 : 32) + texture);
            p[1] = static_cast<uint8_t>((bar & 2 ? 160 : 32) + texture);
            p[2] = static_cast<uint8_t>((bar & 4 ? 160 : 32) + texture);
            p[3] = 255;
        }
    }
}

}  // namespace sorvane_bench
