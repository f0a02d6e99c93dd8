// A host that records 640x480 pictures at 30 fps through the public interface, for
// tests that kill it: the moment of its first image and every delivered frame's
// milliseconds go to a file descriptor as lines ("start", then one number a frame).
// SPLIT_SECONDS, when given, splits the recording into files of that length (SetSplit).
//   crash_recorder OUTPUT moving|still SECONDS REPORT_FD [SPLIT_SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 30;
int gReportFd = -1;

void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (write(gReportFd, text.data(), text.size()) < 0) std::_Exit(3);
}

void OnFrame(int32_t, int64_t milliseconds) { Report(std::to_string(milliseconds)); }

// Picture n: bars that slide and a texture that changes every frame, so the moving
// case has a camera-like bit rate; the still case draws picture 0 throughout.
void Draw(std::vector<unsigned char>& rgba, int n) {
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
            const unsigned bar = static_cast<unsigned>((x + 8 * n) / 80) % 8;
            const unsigned texture = static_cast<unsigned>((x * 7 + y * 13 + n * 31) ^ (x * y + n)) & 63;
            p[0] = static_cast<unsigned char>((bar & 1 ? 160 : 32) + texture);
            p[1] = static_cast<unsigned char>((bar & 2 ? 160 : 32) + texture);
            p[2] = static_cast<unsigned char>((bar & 4 ? 160 : 32) + texture);
            p[3] = 255;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 5 && argc != 6) || (std::strcmp(argv[2], "moving") != 0 && std::strcmp(argv[2], "still") != 0)) {
        std::fprintf(stderr, "usage: crash_recorder OUTPUT moving|still SECONDS REPORT_FD [SPLIT_SECONDS]\n");
        return 2;
    }
    if (argc == 6) SetSplit(std::atoi(argv[5]), 0);
    const bool moving = std::strcmp(argv[2], "moving") == 0;
    const double seconds = std::atof(argv[3]);
    gReportFd = std::atoi(argv[4]);
    SetTimeStampCallback(OnFrame);
    if (!Init(argv[1], kWidth, kHeight, 4, 0, kFps, "", false)) return 1;
    std::vector<unsigned char> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
    Draw(rgba, 0);
    const auto start = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(seconds * kFps);
    for (int n = 0; n < frames; ++n) {
        // The library samples the latest image at its own pace; this one follows the clock.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{1000000} * n / kFps));
        if (moving && n > 0) Draw(rgba, n);
        SendImg(rgba.data());
        if (n == 0) Report("start");
    }
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
