// sorvane-record: records a test pattern through the library, as a host would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sorvane.h"
#include "test_pattern.h"

namespace {

struct Options {
    std::string output;
    double seconds = 5;
    int width = 1280, height = 720, bpp = 4, fps = 30, flip = 0;
};

std::atomic<int64_t> gFramesEncoded{0};

void OnFrame(int32_t frameIndex, int64_t) { gFramesEncoded = static_cast<int64_t>(frameIndex) + 1; }

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: sorvane-record [options] OUTPUT\n"
                 "  --seconds N       length of the recording (default 5)\n"
                 "  --size WxH        size of the pushed images (default 1280x720)\n"
                 "  --bpp 3|4         RGB24 or RGBA images (default 4)\n"
                 "  --fps N           frame rate (default 30)\n"
                 "  --flip MODE       none, mirror, vertical or rotate180 (default none)\n");
}

bool ParseFlip(const char* s, int* flip) {
    const char* names[] = {"none", "mirror", "vertical", "rotate180"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(s, names[i]) == 0) return *flip = i, true;
    return false;
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "--seconds") {
            if (!(v = value()) || (o->seconds = std::atof(v)) <= 0) return false;
        } else if (a == "--size") {
            if (!(v = value()) || std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
        } else if (a == "--bpp") {
            if (!(v = value()) || ((o->bpp = std::atoi(v)) != 3 && o->bpp != 4)) return false;
        } else if (a == "--fps") {
            if (!(v = value()) || (o->fps = std::atoi(v)) < 1) return false;
        } else if (a == "--flip") {
            if (!(v = value()) || !ParseFlip(v, &o->flip)) return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else if (o->output.empty()) {
            o->output = a;
        } else {
            return false;
        }
    }
    return !o->output.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        Usage(stderr);
        return 2;
    }
    SetTimeStampCallback(OnFrame);
    if (!Init(o.output.c_str(), o.width, o.height, o.bpp, o.flip, o.fps, "", false)) {
        std::fprintf(stderr, "sorvane-record: the recorder refused the settings\n");
        return 3;
    }
    sorvane_record::TestPattern pattern(o.width, o.height, o.bpp);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto length = std::chrono::duration<double>(o.seconds);
    const auto period = std::chrono::duration<double>(1.0 / o.fps);
    for (int64_t n = 0;; ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * n);
        if (due - start >= length) break;
        std::this_thread::sleep_until(due);
        SendImg(pattern.Render(n));
    }
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fprintf(stderr, "sorvane-record: wrote %s (%lld frames)\n", o.output.c_str(),
                 static_cast<long long>(gFramesEncoded.load()));
    return 0;
}
