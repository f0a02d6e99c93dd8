#pragma once
// The command line of sorvane-record.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sorvane_record {

struct Size {
    int width = 0, height = 0;
};

// A part of the screen: its size and its top left corner.
struct Region {
    int width = 0, height = 0, x = 0, y = 0;
};

struct Options {
    enum class Action { Record, ListMics, Help, Version };
    enum class Source { Pattern, Images, Video, Screen };

    Action action = Action::Record;
    Source source = Source::Pattern;
    std::vector<std::string> images;
    std::string video;
    // --screen: the display to record (empty: the platform's default) and the part of it.
    std::string display;
    std::optional<Region> region;
    std::string output;
    // Unset values depend on the source: see the usage text.
    std::optional<double> seconds;
    std::optional<int> fps;
    std::optional<Size> size;
    double imageSeconds = 2;
    int bpp = 4;
    int flip = 0;
    std::string timecode;
    std::string mic;
    bool speaker = false;
    bool quiet = false;
};

// Fills *options from the arguments; false with a one-line reason in *error.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

void PrintUsage(FILE* to);

}  // namespace sorvane_record
