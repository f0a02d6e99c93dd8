/*
 * Builds the source the options choose, which then hands out its pictures one at a time, each with
 * the second it is due. OpenSource first fills the format from the options or defaults; opening a
 * slideshow or a clip may still replace the size, and a clip the frame rate, before anything is
 * built from them. Stills are decoded and converted all at opening, a clip's pictures one per call
 * of Next.
 */
#include "image_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "picture_decoder.h"
#include "screen_source.h"
#include "test_pattern.h"

namespace sorvane_record {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr int kDefaultFps = 30;
constexpr int kMaxFps = 240;

class PatternSource : public ImageSource {
public:
    PatternSource(const SourceFormat& f) : pattern_(f.width, f.height, f.bytesPerPixel), fps_(f.fps) {}
    bool Next(Picture* p, std::string*) override {
        p->image = pattern_.Render(n_);
        // Worked out from the index, not summed up, so rounding errors don't pile up: at 30 fps
        // the picture with index 45 is due at 1.5 s.
        p->due = static_cast<double>(n_++) / fps_;
        return true;
    }
    double End() const override { return kForever; }

private:
    TestPattern pattern_;
    int fps_;
    int64_t n_ = 0;
};

// Each image once for `seconds`, or round and round when `repeat`.
class Slideshow : public ImageSource {
public:
    Slideshow(std::vector<std::vector<unsigned char>> images, double seconds, bool repeat)
        : images_(std::move(images)), seconds_(seconds), repeat_(repeat) {}
    bool Next(Picture* p, std::string*) override {
        if (!repeat_ && shown_ >= images_.size()) return false;
        // Only the index wraps; the due time keeps growing. With 3 images of 2 s, the fifth call
        // gives image 1, due at 8 s.
        p->image = images_[shown_ % images_.size()].data();
        p->due = static_cast<double>(shown_++) * seconds_;
        return true;
    }
    double End() const override { return repeat_ ? kForever : static_cast<double>(images_.size()) * seconds_; }

private:
    std::vector<std::vector<unsigned char>> images_;
    double seconds_;
    bool repeat_;
    size_t shown_ = 0;
};

class VideoSource : public ImageSource {
public:
    VideoSource(std::unique_ptr<PictureDecoder> decoder, const SourceFormat& f)
        : decoder_(std::move(decoder)), converter_(f.width, f.height, f.bytesPerPixel) {
        const AVRational rate = decoder_->FrameRate();
        // How long the last picture stays, since no later one marks its end: 0.04 s at 25/1, or
        // 1/30 s when the clip has no usable rate.
        step_ = rate.num > 0 && rate.den > 0 ? static_cast<double>(rate.den) / rate.num : 1.0 / kDefaultFps;
    }
    bool Next(Picture* p, std::string* error) override {
        const AVFrame* frame = decoder_->Next(error);
        if (!frame) return false;
        if (!converter_.Convert(frame, &image_)) {
            *error = "cannot convert the clip's pictures";
            return false;
        }
        p->image = image_.data();
        p->due = decoder_->SecondsOf(frame);
        end_ = p->due + step_;
        return true;
    }
    // Moves on with each picture, so it is the clip's end only after Next has returned false; the
    // main loop asks for it only then.
    double End() const override { return end_; }

private:
    std::unique_ptr<PictureDecoder> decoder_;
    FitConverter converter_;
    std::vector<unsigned char> image_;
    double step_ = 0;
    double end_ = 0;
};

// The first picture of an image file, as the decoder gives it.
bool LoadImage(const std::string& path, PictureDecoder* decoder, const AVFrame** frame, std::string* error) {
    if (!decoder->Open(path, error)) return false;
    // Kept apart from *error so that the message can name the file and add the decoder's reason if
    // there is one.
    std::string why;
    *frame = decoder->Next(&why);
    if (*frame) return true;
    *error = "cannot decode '" + path + "'" + (why.empty() ? "" : ": " + why);
    return false;
}

std::unique_ptr<ImageSource> OpenSlideshow(const Options& o, SourceFormat* f, std::string* error) {
    std::vector<std::vector<unsigned char>> images;
    std::unique_ptr<FitConverter> converter;
    for (const std::string& path : o.images) {
        PictureDecoder decoder;
        const AVFrame* frame = nullptr;
        if (!LoadImage(path, &decoder, &frame, error)) return nullptr;
        // One converter serves the whole show, so every image comes out at the same size: the one
        // asked for, or else the first image's.
        if (!converter) {
            if (!o.size) {
                f->width = frame->width;
                f->height = frame->height;
            }
            converter = std::make_unique<FitConverter>(f->width, f->height, f->bytesPerPixel);
        }
        images.emplace_back();
        if (!converter->Convert(frame, &images.back())) {
            *error = "cannot convert the pictures of '" + path + "'";
            return nullptr;
        }
    }
    // With a length of its own the show repeats until the length is up.
    return std::make_unique<Slideshow>(std::move(images), o.imageSeconds, o.seconds.has_value());
}

std::unique_ptr<ImageSource> OpenVideo(const Options& o, SourceFormat* f, std::string* error) {
    auto decoder = std::make_unique<PictureDecoder>();
    if (!decoder->Open(o.video, error)) return nullptr;
    if (!o.size) {
        f->width = decoder->Width();
        f->height = decoder->Height();
    }
    if (!o.fps) {
        const AVRational rate = decoder->FrameRate();
        // 30000/1001 becomes 30, 0.4 rounds to 0 and is raised to 1, and 1000 is cut to 240.
        // Without a usable rate the default stays.
        if (rate.num > 0 && rate.den > 0)
            f->fps = std::clamp(static_cast<int>(std::lround(av_q2d(rate))), 1, kMaxFps);
    }
    return std::make_unique<VideoSource>(std::move(decoder), *f);
}

}  // namespace

std::unique_ptr<ImageSource> OpenSource(const Options& o, SourceFormat* f, std::string* error) {
    f->bytesPerPixel = o.bpp;
    f->fps = o.fps.value_or(kDefaultFps);
    f->width = o.size ? o.size->width : 1280;
    f->height = o.size ? o.size->height : 720;
    switch (o.source) {
        case Options::Source::Images: return OpenSlideshow(o, f, error);
        case Options::Source::Video: return OpenVideo(o, f, error);
        case Options::Source::Screen: return OpenScreen(o, f, error);
        case Options::Source::Pattern: break;
    }
    // Opens no file, so the format stays as settled above.
    return std::make_unique<PatternSource>(*f);
}

}  // namespace sorvane_record
