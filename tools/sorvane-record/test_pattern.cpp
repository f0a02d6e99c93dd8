/*
 * Paints each picture from its number alone into one reused buffer, so a number gives the same
 * pixels whatever was drawn before. Later layers overwrite earlier ones: bars fill the whole
 * buffer, then come the square and the digits.
 */
#include "test_pattern.h"

#include <cstring>
#include <string>

namespace sorvane_record {
namespace {

constexpr unsigned char kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {16, 16, 16}};

// 3 x 5 glyphs of the digits, one row per 3 bits.
constexpr unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

}  // namespace

TestPattern::TestPattern(int width, int height, int bytesPerPixel)
    : width_(width), height_(height), bpp_(bytesPerPixel),
      pixels_(static_cast<size_t>(width) * height * bytesPerPixel, 255) {}

const unsigned char* TestPattern::Render(int64_t n) {
    const size_t stride = static_cast<size_t>(width_) * bpp_;
    const int barWidth = width_ / 8 > 0 ? width_ / 8 : 1;
    // The remainder is taken in 64 bits, so narrowing to int cannot overflow. At width 640 a bar
    // is 80 wide, and n = 20 shifts by exactly one.
    const int shift = static_cast<int>((n * 4) % width_);
    // Bars: one row drawn, then copied down.
    unsigned char* row0 = pixels_.data();
    for (int x = 0; x < width_; ++x) {
        const unsigned char* c = kBars[((x + shift) / barWidth) % 8];
        unsigned char* p = row0 + static_cast<size_t>(x) * bpp_;
        std::memcpy(p, c, 3);
        if (bpp_ == 4) p[3] = 255;
    }
    for (int y = 1; y < height_; ++y) std::memcpy(row0 + y * stride, row0, stride);

    auto fill = [&](int x0, int y0, int w, int h, unsigned char v) {
        // Clips at the edges; the far bound still counts from the unclipped start, so a box partly
        // outside is cut, not moved.
        for (int y = y0 < 0 ? 0 : y0; y < y0 + h && y < height_; ++y)
            for (int x = x0 < 0 ? 0 : x0; x < x0 + w && x < width_; ++x)
                std::memset(row0 + y * stride + static_cast<size_t>(x) * bpp_, v, 3);
    };

    const int box = height_ / 8;
    const int travel = height_ - box;
    // Triangle wave: at height 720 travel is 630, so n = 700 puts the top at 1260 - 700 = 560,
    // moving up.
    const int phase = static_cast<int>(n % (2 * travel > 0 ? 2 * travel : 1));
    fill(width_ / 2 - box / 2, phase < travel ? phase : 2 * travel - phase, box, box, 255);

    const std::string digits = std::to_string(n);
    const int scale = height_ / 40 > 1 ? height_ / 40 : 1;
    // Each digit takes four cells, three plus a gap; the extra cell completes the margin.
    fill(scale, scale, static_cast<int>(digits.size()) * 4 * scale + scale, 7 * scale, 0);
    for (size_t i = 0; i < digits.size(); ++i) {
        const unsigned char* glyph = kDigits[digits[i] - '0'];
        // The highest of the three bits is the left column: 6 lights left and middle.
        for (int gy = 0; gy < 5; ++gy)
            for (int gx = 0; gx < 3; ++gx)
                if (glyph[gy] & (4 >> gx))
                    fill(2 * scale + (static_cast<int>(i) * 4 + gx) * scale, 2 * scale + gy * scale, scale, scale, 255);
    }
    return pixels_.data();
}

}  // namespace sorvane_record
