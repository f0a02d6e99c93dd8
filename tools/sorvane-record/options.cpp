/*
 * Turns the command line into an Options value in two stages. ParseOptions first walks the
 * arguments from left to right, and small parsers check the text of each value. Then it runs the
 * checks that need the whole line: at most one source, a region only with the screen, and exactly
 * one output. The order of these later steps matters, because the output may have to be taken from
 * the end of the image list first. Failures come back as false with a sentence in *error, which
 * main prints.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "print.h"

namespace sorvane_record {
namespace {

// The library takes 1 to 240 frames per second.
constexpr int kMaxFps = 240;

// The whole text must be a number: "5s" stops at the s and fails. errno catches values out of
// range such as 1e999, and isfinite refuses "inf" and "nan", which strtod accepts.
bool ParseDouble(const char* s, double* value) {
    if (!*s) return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(s, &end);
    return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// long has 64 bits on some platforms and 32 on others. The explicit range makes the cast to int
// lossless on the former, and errno reports the overflow on the latter.
bool ParseInt(const char* s, int* value) {
    if (!*s) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    *value = static_cast<int>(v);
    return true;
}

// "640x480" splits at the first x into "640" and "480". The width may already be stored when the
// height fails, so callers use *size only after true.
bool ParseSize(const char* s, Size* size) {
    const char* x = std::strchr(s, 'x');
    if (!x) return false;
    const std::string w(s, x);
    return ParseInt(w.c_str(), &size->width) && ParseInt(x + 1, &size->height) && size->width > 0 &&
           size->height > 0;
}

// WxH+X+Y with a positive size and a corner on or right of and below the origin.
bool ParseRegion(const char* s, Region* region) {
    // The first plus ends the size and the next one ends X: "1280x720+10+20" gives the size
    // "1280x720", then 10 and 20. A minus sign still parses as a number, as in "+-5+0", and is
    // refused by the check for values below 0.
    const char* plus = std::strchr(s, '+');
    if (!plus) return false;
    Size size;
    if (!ParseSize(std::string(s, plus).c_str(), &size)) return false;
    const char* second = std::strchr(plus + 1, '+');
    if (!second) return false;
    const std::string x(plus + 1, second);
    if (!ParseInt(x.c_str(), &region->x) || !ParseInt(second + 1, &region->y) || region->x < 0 || region->y < 0)
        return false;
    region->width = size.width;
    region->height = size.height;
    return true;
}

// An X display name: [host]:number[.screen]. Anything else after --screen is the
// next argument (the output, say), not a display.
bool IsDisplayName(const char* s) {
    const char* colon = std::strrchr(s, ':');
    if (!colon || colon[1] == '\0' || std::strchr(s, '/')) return false;
    for (const char* c = s; c < colon; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-' && *c != '_') return false;
    bool dot = false;
    for (const char* c = colon + 1; *c; ++c) {
        // One dot is accepted, with a digit before it and something after it: ":0.1" passes, ":0."
        // and ":.1" do not.
        if (*c == '.' && !dot && c[1] != '\0' && c > colon + 1) dot = true;
        else if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// The index in the table is the stored value, so "vertical" gives 2. main hands that number to the
// library's Init, so the order of the names must not change. The comma expression returns true
// even for index 0.
bool ParseFlip(const char* s, int* flip) {
    const char* names[] = {"none", "mirror", "vertical", "rotate180"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(s, names[i]) == 0) return *flip = i, true;
    return false;
}

// HH:MM:SS:FF, or HH:MM:SS;FF for drop-frame counting.
bool ValidTimecode(const char* s) {
    // The exact length comes first, so the fixed positions below stay inside the string.
    if (std::strlen(s) != 11) return false;
    for (int i = 0; i < 11; ++i) {
        // Positions 2, 5 and 8 hold the separators; only the last of them may be a semicolon.
        const bool separator = i % 3 == 2;
        if (separator ? !(s[i] == ':' || (i == 8 && s[i] == ';')) : !(s[i] >= '0' && s[i] <= '9')) return false;
    }
    const auto field = [&](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    // Minutes start at position 3 and seconds at 6: "01:59:30;12" gives 59 and 30.
    return field(3) < 60 && field(6) < 60;
}

// A lone "-" is no option but an ordinary argument, since main takes it as the name of standard
// output.
bool IsOption(const char* s) { return s[0] == '-' && s[1] != '\0'; }

}  // namespace

// On false, *o may be partly filled and must not be used.
bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
    std::vector<std::string> positional;
    bool images = false;
    bool screen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = nullptr;
        // The option's value, or a reason why it is missing.
        auto value = [&]() {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            // Moving i on keeps the loop from reading the value as an argument of its own. A
            // leading dash does not matter here: "--seconds -3" reaches the check for that option
            // and is reported as a bad value.
            v = argv[++i];
            return true;
        };
        // Call this only after value() has succeeded, as it reads v.
        auto bad = [&](const char* what) {
            *error = "bad " + a + " '" + v + "': " + what;
            return false;
        };
        // Help and version return at once, so mistakes further right go unreported.
        if (a == "--help" || a == "-h") {
            o->action = Options::Action::Help;
            return true;
        } else if (a == "--version") {
            o->action = Options::Action::Version;
            return true;
        } else if (a == "--list-mics") {
            // Parsing goes on, so a wrong option after this one is still an error and a later
            // --help still wins.
            o->action = Options::Action::ListMics;
        } else if (a == "--seconds") {
            double s = 0;
            if (!value()) return false;
            if (!ParseDouble(v, &s) || s <= 0) return bad("expected a number of seconds above 0");
            // Left unset, main records 5 seconds of the pattern and sets no limit for other
            // sources.
            o->seconds = s;
        } else if (a == "--image-seconds") {
            if (!value()) return false;
            if (!ParseDouble(v, &o->imageSeconds) || o->imageSeconds <= 0)
                return bad("expected a number of seconds above 0");
        } else if (a == "--fps") {
            int fps = 0;
            if (!value()) return false;
            if (!ParseInt(v, &fps) || fps < 1 || fps > kMaxFps) return bad("expected a whole number from 1 to 240");
            o->fps = fps;
        } else if (a == "--size") {
            Size size;
            if (!value()) return false;
            if (!ParseSize(v, &size)) return bad("expected WIDTHxHEIGHT, e.g. 640x480");
            o->size = size;
        } else if (a == "--bpp") {
            if (!value()) return false;
            if (!ParseInt(v, &o->bpp) || (o->bpp != 3 && o->bpp != 4)) return bad("expected 3 (RGB24) or 4 (RGBA)");
        } else if (a == "--flip") {
            if (!value()) return false;
            if (!ParseFlip(v, &o->flip)) return bad("expected none, mirror, vertical or rotate180");
        } else if (a == "--timecode") {
            if (!value()) return false;
            if (!ValidTimecode(v)) return bad("expected HH:MM:SS:FF");
            o->timecode = v;
        } else if (a == "--mic") {
            if (!value()) return false;
            // An empty name would look the same as no --mic at all.
            if (!*v) return bad("expected a name from --list-mics");
            o->mic = v;
        } else if (a == "--speaker") {
            o->speaker = true;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--video") {
            if (!value()) return false;
            o->video = v;
        } else if (a == "--screen") {
            screen = true;
            // The display is optional, so the next argument is taken only if it looks like one:
            // "--screen :0 out.mp4" takes ":0", while "--screen out.mp4" leaves the file as the
            // output.
            if (i + 1 < argc && IsDisplayName(argv[i + 1])) o->display = argv[++i];
        } else if (a == "--region") {
            Region region;
            if (!value()) return false;
            if (!ParseRegion(v, &region)) return bad("expected WIDTHxHEIGHT+X+Y, e.g. 1280x720+0+0");
            o->region = region;
        } else if (a == "--images") {
            images = true;
            // The files run to the next option; the last may be the output (see below).
            while (i + 1 < argc && !IsOption(argv[i + 1])) o->images.push_back(argv[++i]);
        } else if (IsOption(a.c_str())) {
            *error = "unknown option " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    // Listing needs neither source nor output, so it leaves before those checks.
    if (o->action == Options::Action::ListMics) return true;

    if ((images ? 1 : 0) + (o->video.empty() ? 0 : 1) + (screen ? 1 : 0) > 1) {
        *error = "--images, --video and --screen cannot be used together";
        return false;
    }
    if (o->region && !screen) {
        *error = "--region needs --screen";
        return false;
    }
    // "--images a.png b.png out.mp4": with no output elsewhere, the last file is it.
    if (images && positional.empty() && !o->images.empty()) {
        positional.push_back(o->images.back());
        o->images.pop_back();
    }
    // This has to follow the move above: "--images a.png" alone gives its only file to the output
    // and is caught here.
    if (images && o->images.empty()) {
        *error = "--images needs at least one image file";
        return false;
    }
    if (positional.empty()) {
        *error = "no output file given";
        return false;
    }
    if (positional.size() > 1) {
        *error = "more than one output file given: '" + positional[0] + "' and '" + positional[1] + "'";
        return false;
    }
    o->output = positional[0];
    // The earlier check lets at most one of the three through, so the order of these tests decides
    // nothing.
    o->source = images              ? Options::Source::Images
                : !o->video.empty() ? Options::Source::Video
                : screen            ? Options::Source::Screen
                                    : Options::Source::Pattern;
    return true;
}

// The text repeats values set in code, such as the 5 seconds and exit codes in main and the limit
// of 240 here; change them together.
void PrintUsage(FILE* to) {
    Print(to,
          "usage: sorvane-record [options] OUTPUT\n"
          "       sorvane-record --list-mics\n"
          "Records pictures through the Sorvane library into OUTPUT; its name picks the\n"
          "container (.mp4, .mkv, .ts, ...).\n"
          "\n"
          "Source (the animated test pattern when none is given):\n"
          "  --images FILE...     a slideshow of still images (PNG, JPEG, ...)\n"
          "  --image-seconds N    how long each image shows (default 2)\n"
          "  --video FILE         a video file's pictures, pushed at their own pace\n"
          "  --screen [DISPLAY]   the screen, grabbed at --fps: an X display such as :0\n"
          "                       (default $DISPLAY); on Windows the desktop\n"
          "  --region WxH+X+Y     with --screen: only this part of it, e.g.\n"
          "                       1280x720+0+0 (default the whole screen)\n"
          "\n"
          "Recording:\n"
          "  --seconds N          length; default 5 for the pattern, one pass of the\n"
          "                       slideshow (it repeats when --seconds is given), the\n"
          "                       whole clip (--seconds can only shorten it), or until\n"
          "                       Ctrl-C for the screen\n"
          "  --size WxH           size of the pushed images; default 1280x720 for the\n"
          "                       pattern, else the first image's, the clip's or the\n"
          "                       screen's (region's) size.\n"
          "                       Pictures of another size are scaled to fit, centred on\n"
          "                       black. The library records a standard size inside it\n"
          "                       (at least 320x240, or 480x640 upright).\n"
          "  --fps N              frame rate, 1 to 240; default the clip's, else 30\n"
          "  --bpp 3|4            push RGB24 or RGBA images (default 4)\n"
          "  --flip MODE          none, mirror, vertical or rotate180 (default none)\n"
          "  --timecode HH:MM:SS:FF  stored in the file's metadata\n"
          "  --mic NAME           record this microphone (a name from --list-mics)\n"
          "  --speaker            record the system sound (with --mic: both, mixed)\n"
          "  --quiet              hide the library's and FFmpeg's messages\n"
          "\n"
          "  --list-mics          list the microphones: a numbered table on a terminal,\n"
          "                       else one name per line\n"
          "  --help, --version\n"
          "\n"
          "Progress and a summary of the written file go to standard error. Ctrl-C stops\n"
          "the recording and finishes the file; a second Ctrl-C gives up at once.\n"
          "SIGUSR1 pauses the recording and SIGUSR2 resumes it (not on Windows): the file\n"
          "has no gap, and --seconds counts the recorded time.\n"
          "Exit status: 0 done, 2 bad arguments or unreadable input, 3 the library refused\n"
          "the settings or the microphones could not be listed, 4 the recording failed,\n"
          "5 recorded, but a sound source was lost on the way (silence in its place).\n");
}

}  // namespace sorvane_record
