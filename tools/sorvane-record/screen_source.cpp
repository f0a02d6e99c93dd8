#include "screen_source.h"

#include <cstdlib>
#include <limits>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "picture_decoder.h"

namespace sorvane_record {
namespace {

// Opening a grabber reads a picture; at the top rate it comes at once.
constexpr int kProbeFps = 240;

#ifdef _WIN32
constexpr char kGrabber[] = "gdigrab";
constexpr char kOffsetX[] = "offset_x", kOffsetY[] = "offset_y";

std::string Target(const Options& o, std::string*) { return o.display.empty() ? "desktop" : o.display; }
std::string Describe(const std::string& target) { return target == "desktop" ? "the desktop" : "'" + target + "'"; }
#else
constexpr char kGrabber[] = "x11grab";
constexpr char kOffsetX[] = "grab_x", kOffsetY[] = "grab_y";

std::string Target(const Options& o, std::string* error) {
    if (!o.display.empty()) return o.display;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return display;
    *error = "no X display to record: give one (--screen :0) or set DISPLAY";
    return {};
}
std::string Describe(const std::string& target) { return "the X display '" + target + "'"; }
#endif

class ScreenSource : public ImageSource {
public:
    ScreenSource(std::unique_ptr<PictureDecoder> grabber, std::string name, const SourceFormat& f)
        : grabber_(std::move(grabber)), name_(std::move(name)), converter_(f.width, f.height, f.bytesPerPixel) {}

    bool Next(Picture* p, std::string* error) override {
        std::string why;
        const AVFrame* frame = grabber_->Next(&why);
        if (!frame) {
            // A screen has no end of its own: no more pictures means the display went away.
            *error = "lost " + name_ + (why.empty() ? "" : ": " + why);
            end_ = last_;
            return false;
        }
        if (!converter_.Convert(frame, &image_)) {
            *error = "cannot convert the pictures of " + name_;
            end_ = last_;
            return false;
        }
        p->image = image_.data();
        p->due = last_ = grabber_->SecondsOf(frame);
        return true;
    }
    double End() const override { return end_; }

private:
    std::unique_ptr<PictureDecoder> grabber_;
    std::string name_;
    FitConverter converter_;
    std::vector<unsigned char> image_;
    double last_ = 0;
    double end_ = std::numeric_limits<double>::infinity();
};

// The grabber on the whole screen or a part of it, at the frame rate.
std::unique_ptr<PictureDecoder> OpenGrabber(const std::string& target, const Region* region, int fps, std::string* error) {
    avdevice_register_all();
    const AVInputFormat* format = av_find_input_format(kGrabber);
    if (!format) {
        *error = std::string("this FFmpeg has no ") + kGrabber + " input to record the screen with";
        return nullptr;
    }
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "framerate", fps, 0);
    // The grabber states its rate; measuring it would wait for pictures and warn.
    av_dict_set_int(&options, "fpsprobesize", 0, 0);
    if (region) {
        av_dict_set(&options, "video_size", (std::to_string(region->width) + "x" + std::to_string(region->height)).c_str(), 0);
        av_dict_set_int(&options, kOffsetX, region->x, 0);
        av_dict_set_int(&options, kOffsetY, region->y, 0);
    }
    auto grabber = std::make_unique<PictureDecoder>();
    std::string why;
    const bool opened = grabber->Open(target, format, &options, &why);
    av_dict_free(&options);
    if (!opened) {
        // The decoder names the target already; say what it is instead.
        const std::string named = "cannot open '" + target + "': ";
        *error = "cannot open " + Describe(target) + ": " + (why.compare(0, named.size(), named) == 0 ? why.substr(named.size()) : why);
        return nullptr;
    }
    return grabber;
}

}  // namespace

std::unique_ptr<ImageSource> OpenScreen(const Options& o, SourceFormat* f, std::string* error) {
    const std::string target = Target(o, error);
    if (target.empty()) return nullptr;
    // The whole screen first: its size says whether the region lies on it, which the
    // grabbers would only refuse with a bare "invalid argument".
    auto grabber = OpenGrabber(target, nullptr, o.region ? kProbeFps : f->fps, error);
    if (!grabber) return nullptr;
    const int screenWidth = grabber->Width(), screenHeight = grabber->Height();
    if (o.region) {
        const Region& r = *o.region;
        if (static_cast<long long>(r.x) + r.width > screenWidth || static_cast<long long>(r.y) + r.height > screenHeight) {
            *error = "the region " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                     std::to_string(r.x) + "+" + std::to_string(r.y) + " does not lie on " + Describe(target) +
                     ", which is " + std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
            return nullptr;
        }
        grabber = OpenGrabber(target, &r, f->fps, error);
        if (!grabber) return nullptr;
    }
    if (!o.size) {
        f->width = grabber->Width();
        f->height = grabber->Height();
    }
    return std::make_unique<ScreenSource>(std::move(grabber), Describe(target), *f);
}

}  // namespace sorvane_record
