#pragma once
// What sorvane-record shows: the test pattern, a slideshow of still images or the
// pictures of a video file, each as packed images with the time they are due.
#include <memory>
#include <string>

#include "options.h"

namespace sorvane_record {

struct Picture {
    const unsigned char* image = nullptr;  // valid until the next call of Next
    double due = 0;                        // seconds after the first picture
};

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // The next picture; false when there are none left (with *error set when the
    // source broke off).
    virtual bool Next(Picture* picture, std::string* error) = 0;
    // Seconds after the first picture at which the last one stops showing; infinite
    // for sources without an end.
    virtual double End() const = 0;
};

// The image layout and frame rate a recording is made at.
struct SourceFormat {
    int width = 0, height = 0, bytesPerPixel = 4, fps = 30;
};

// Opens the source the options name and settles the values they leave to it: the
// size (the pattern's 1280x720, the first image's or the clip's) and the frame rate
// (the clip's, else 30). Null with a reason when a file cannot be used.
std::unique_ptr<ImageSource> OpenSource(const Options& options, SourceFormat* format, std::string* error);

}  // namespace sorvane_record
