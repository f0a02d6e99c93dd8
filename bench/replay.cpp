// One recording of 1920x1080 at 30 fps as a host makes it, with or without the replay
// buffer, for paired runs (bench/replay_pairs): the process's CPU time, the file's bit
// rate, the resident memory a second before the end, and with the buffer the time
// SaveReplay takes to write it.
//   bench_replay off|on OUTPUT SECONDS [BUFFER_SECONDS] [scrolling|changing]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "content.h"
#include "sorvane.h"

namespace {

// User plus system time of all the process's threads, so a difference of two calls includes work
// done off the calling thread.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The kernel gives VmRSS in kB, so 204800 there becomes 200 here; -1 means no such line was found.
double ResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return -1;
}

void Quiet(const char*) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "off") != 0 && std::strcmp(argv[1], "on") != 0)) {
        std::fprintf(stderr, "usage: bench_replay off|on OUTPUT SECONDS [BUFFER_SECONDS]\n");
        return 2;
    }
    const bool buffer = std::strcmp(argv[1], "on") == 0;
    const std::string output = argv[2];
    const double seconds = std::atof(argv[3]);
    const int bufferSeconds = argc > 4 ? std::atoi(argv[4]) : 30;
    const bool changing = argc > 5 && std::strcmp(argv[5], "changing") == 0;
    constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
    SetLogCallback(Quiet);
    // A length of 0 stands for the run without the buffer. The choice is made before Init, so it
    // is in place when recording starts.
    if (!SetReplayBuffer(buffer ? bufferSeconds : 0, 2048)) return 1;
    const sorvane_bench::ScrollingContent content(kWidth, kHeight, 4);
    std::vector<uint8_t> drawn(changing ? static_cast<size_t>(kWidth) * kHeight * 4 : 0);
    if (!Init(output.c_str(), kWidth, kHeight, 4, 0, kFps, "", false)) return 1;
    // Taken after Init, so setting up and preparing the content stay out of the figure; drawing
    // the changing frames in the loop counts.
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(seconds * kFps);
    double rss = -1, saveSeconds = -1;
    for (int n = 0; n < frames; ++n) {
        // Each due time is reckoned from the start, so a late frame does not delay later ones.
        // Multiplying first keeps whole seconds exact (n = 30 gives 1000000), and 64 bits are
        // needed from n = 2148, about 72 s in.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{1000000} * n / kFps));
        if (changing) sorvane_bench::DrawChangingFrame(drawn.data(), kWidth, kHeight, n);
        SendImg(changing ? drawn.data() : content.Frame(n));
        // For 10 s this is n = 270 of 300. A run under one second never gets here and reports -1.
        if (n == frames - kFps) {
            rss = ResidentMiB();
            if (buffer) {
                const auto before = std::chrono::steady_clock::now();
                // Runs on the pushing thread: images that fall due during the call go out back to
                // back after it.
                const bool saved = SaveReplay((output + ".replay.mp4").c_str());
                saveSeconds = saved ? std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() : -1;
            }
        }
    }
    Stop();
    while (!IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read only after IsDone, so finishing the file is counted, as is the replay save.
    const double cpu = CpuSeconds() - cpuStart;
    std::ifstream file(output, std::ios::binary | std::ios::ate);
    const double megabits = file ? static_cast<double>(file.tellg()) * 8 / 1e6 : -1;
    std::printf("mode=%s cpu_s=%.2f mbit_s=%.3f rss_mib=%.1f save_s=%.3f status=%d\n", argv[1], cpu,
                megabits / seconds, rss, saveSeconds, GetRecordingStatus());
    return 0;
}
