#pragma once
// The conversion the sampler is held to: the crop window copied and oriented byte for
// byte (CopyWindow), then swscale's bicubic RGB to YUV 4:2:0. Built for a VideoPart
// that ApplyInitParameters filled; the library itself converts with libyuv and its own
// routine and keeps none of these objects.
#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace sorvane {
struct VideoPart;
}

namespace sorvane_test {

// Bytes swscale may read past the end of a packed RGB24 source (its vector loads);
// srcFrameBuffer carries them.
constexpr size_t kConverterPadding = 64;

// Owns its objects; the VideoPart must outlive it and keep its geometry.
class ReferenceConversion {
public:
    explicit ReferenceConversion(const sorvane::VideoPart& v);
    ~ReferenceConversion();
    ReferenceConversion(const ReferenceConversion&) = delete;
    ReferenceConversion& operator=(const ReferenceConversion&) = delete;

    // Whether every object below was built.
    bool ok() const { return srcFrame && srcFrameBuffer && yuvFrame && scaler; }

    // The window of `image` (the VideoPart's source size and pixel format), oriented by
    // its flip, into srcFrameBuffer, then converted into yuvFrame. False when swscale
    // did not convert every row.
    bool Convert(const uint8_t* image);

    // outWidth x outHeight pixels of the source format (RGB24 for 3 bytes per pixel,
    // otherwise RGBA), one packed plane over srcFrameBuffer.
    AVFrame* srcFrame = nullptr;
    uint8_t* srcFrameBuffer = nullptr;  // av_mallocz, kConverterPadding bytes longer
    AVFrame* yuvFrame = nullptr;        // YUV 4:2:0 of the output size, rows without gaps
    SwsContext* scaler = nullptr;       // source format to YUV 4:2:0, same size, bicubic

private:
    const sorvane::VideoPart& v_;
};

}  // namespace sorvane_test
