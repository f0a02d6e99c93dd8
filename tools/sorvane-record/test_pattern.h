#pragma once
// An animated picture that needs nothing but memory: colour bars sliding sideways,
// a bouncing white square and the frame number in large digits.
#include <cstdint>
#include <vector>

namespace sorvane_record {

class TestPattern {
public:
    TestPattern(int width, int height, int bytesPerPixel);
    // Draws picture number n; the returned buffer stays valid until the next call.
    const unsigned char* Render(int64_t n);

private:
    int width_, height_, bpp_;
    std::vector<unsigned char> pixels_;
};

}  // namespace sorvane_record
