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

struct Options {
    enum class Action { Record, ListMics, Help, Version };
    enum class Source { Pattern, Images, Video };

    Action action = Action::Record;
    Source source = Source::Pattern;
    std::vector<std::string> images;
    std::string video;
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
