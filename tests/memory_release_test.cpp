// After each recording the memory it freed goes back to the system: the resident
// size stays where it was before the recording's Init.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// Resident bytes of this process (second field of /proc/self/statm, in pages).
long long ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long long size = 0, resident = -1;
    if (std::fscanf(f, "%lld %lld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

constexpr long long kMiB = 1 << 20;
// What a recording may leave resident once it has ended. Without the release,
// twenty 720p recordings left ~290 MiB.
constexpr long long kToleranceBytes = 16 * kMiB;

bool Record720p(const std::string& path) {
    Recording recording;
    recording.path = path;
    recording.width = 1280;
    recording.height = 720;
    recording.fps = 30;
    recording.seconds = 0.6;
    const RecordResult result = RecordFor(recording);
    return result.initOk && result.done;
}

}  // namespace

TEST(MemoryRelease, ResidentSizeAfterEachRecordingStaysWithinBoundOfBeforeItsInit) {
    if (SORVANE_SANITIZED) GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
    ASSERT_GT(ResidentBytes(), 0);
    // The first recording loads the encoders' code and tables, which stay.
    ASSERT_TRUE(Record720p(TestFile("warm-up.mkv")));
    const long long baseline = ResidentBytes();
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const long long before = ResidentBytes();
        ASSERT_TRUE(Record720p(TestFile("clip" + std::to_string(i % 2) + ".mkv")));
        const long long after = ResidentBytes();
        EXPECT_LE(after - before, kToleranceBytes) << "before " << before / kMiB << " MiB, after " << after / kMiB;
    }
    EXPECT_LE(ResidentBytes() - baseline, kToleranceBytes) << "baseline " << baseline / kMiB << " MiB";
}
