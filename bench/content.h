#pragma once
// The pictures every benchmark pushes: a textured page that scrolls up by a few rows
// per frame. Frame n is a pointer into one tall image that repeats itself vertically,
// so the host side of a benchmark costs nothing per frame and the same frames can be
// fed to the library and to the ffmpeg command line.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane_bench {

class ScrollingContent {
public:
    ScrollingContent(int width, int height, int bytesPerPixel);

    // width x height pixels, rows without gaps, valid as long as this object.
    const uint8_t* Frame(int64_t n) const;
    size_t FrameBytes() const { return static_cast<size_t>(width_) * height_ * bpp_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int bytesPerPixel() const { return bpp_; }

    // Rows the page moves per frame: motion the encoder has to find, not a still.
    static constexpr int kRowsPerFrame = 4;

private:
    int width_, height_, bpp_;
    int period_;  // the texture repeats after this many rows, so the scroll never jumps
    std::vector<uint8_t> pixels_;
};

// The other extreme: bars that slide and a texture that changes all over in every
// frame, which leaves the encoder nothing to predict (every frame costs about as much
// as a keyframe). RGBA; Draw writes frame n into rgba (width x height x 4 bytes).
void DrawChangingFrame(uint8_t* rgba, int width, int height, int n);

}  // namespace sorvane_bench
