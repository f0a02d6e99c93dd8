// Many recordings in one process leave nothing behind: threads, descriptors, memory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

int CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The mux thread is detached and ends just after IsDone; wait for the count to settle.
int SettledThreads(int expected) {
    int n = CountEntries("/proc/self/task");
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(10ms);
        n = CountEntries("/proc/self/task");
    }
    return n;
}

}  // namespace

TEST(Endurance, TwoHundredRecordingsLeakNoThreadsDescriptorsOrMemory) {
    constexpr int kRecordings = 200;
    const std::vector<uint8_t> image = BlockImage(320, 240, 4);
    auto recordOnce = [&](int i) {
        const std::string path = TestFile("r" + std::to_string(i % 2) + ".ts");
        StdoutCapture capture;
        if (!Init(path.c_str(), 320, 240, 4, i % 4, 10, "", false)) return false;
        SendImg(image.data());
        Stop();
        const bool done = WaitUntilDone();
        capture.Finish();
        return done;
    };
    // The first recordings warm up FFmpeg's and the allocator's one-time state.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(recordOnce(i));
    const int threads = SettledThreads(CountEntries("/proc/self/task"));
    const int fds = CountEntries("/proc/self/fd");
    const long rss = ResidentKb();

    for (int i = 3; i < kRecordings; ++i) ASSERT_TRUE(recordOnce(i)) << "recording " << i;

    EXPECT_EQ(SettledThreads(threads), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    // A leak of even one frame buffer per recording would add megabytes. Under the
    // sanitizers freed memory sits in quarantine, and the leak checker does this job.
    if (!SORVANE_SANITIZED) {
        EXPECT_LT(ResidentKb() - rss, 20 * 1024) << "resident memory grew from " << rss << " kB";
    }
}
