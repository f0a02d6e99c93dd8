#pragma once
// Pictures from files through FFmpeg: the first video stream of any file it reads
// (a still image is a stream of one picture), and their conversion to the packed
// RGB24/RGBA images the library takes.
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace sorvane_record {

class PictureDecoder {
public:
    PictureDecoder() = default;
    ~PictureDecoder();
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    // False with a reason in *error when the file has no picture FFmpeg can decode.
    bool Open(const std::string& path, std::string* error) { return Open(path, nullptr, nullptr, error); }
    // The same for a device or a named input format, with its options (those it
    // did not take are left in *options).
    bool Open(const std::string& url, const AVInputFormat* format, AVDictionary** options, std::string* error);
    // The next picture, valid until the next call; null at the end of the stream or
    // on an error (then *error is set).
    const AVFrame* Next(std::string* error);
    // The picture's time in seconds from the stream's first one.
    double SecondsOf(const AVFrame* frame);

    int Width() const;
    int Height() const;
    // The stream's frame rate as FFmpeg judges it; {0, 1} when unknown.
    AVRational FrameRate() const { return frameRate_; }

private:
    AVFormatContext* input_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    bool draining_ = false;
    AVRational frameRate_{0, 1};
    int64_t firstPts_ = INT64_MIN;
    double lastSeconds_ = -1;
};

// Scales pictures of any size and pixel format to fit width x height (aspect kept,
// centred on black) as packed RGB24 (bytesPerPixel 3) or RGBA (4), first row on top.
class FitConverter {
public:
    FitConverter(int width, int height, int bytesPerPixel);
    ~FitConverter();
    FitConverter(const FitConverter&) = delete;
    FitConverter& operator=(const FitConverter&) = delete;

    // False when swscale cannot convert the picture's format.
    bool Convert(const AVFrame* frame, std::vector<unsigned char>* image);

private:
    int width_, height_, bpp_;
    SwsContext* scaler_ = nullptr;
};

}  // namespace sorvane_record
