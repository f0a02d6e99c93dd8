// What the recording's figures cost: the mux thread's count after each written packet
// (output/output_stats.h, the bit rate's ring included) against the bare atomic add it
// grew from, the room-on-disk check it makes once a second, and one GetRecordingStats
// as a host polls it.
//
//   bench_stats_counting [--out-dir=DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

#include "output/output_stats.h"
#include "output/output_target.h"
#include "platform/files.h"
#include "sorvane.h"
#include "stats/recording_stats.h"

namespace {

std::string gOutDir = "/tmp";

void BM_AtomicAddOnly(benchmark::State& state) {
    std::atomic<int64_t> bytes{0};
    for (auto _ : state) bytes += 14000;
    benchmark::DoNotOptimize(bytes.load());
}

// A muxer without its own I/O (the path that adds the packet's bytes), not local.
void BM_CountOutputWrite(benchmark::State& state) {
    sorvane::RecordingStats stats;
    stats.Begin();
    stats.AddOutput(0, false, -1);
    sorvane::OutputTarget target(0, "tcp://127.0.0.1:9/");
    for (auto _ : state) sorvane::CountOutputWrite(stats, target, 14000);
    benchmark::DoNotOptimize(stats.outputs[0].bitRate.load());
}

void BM_FreeBytesAt(benchmark::State& state) {
    const std::string path = gOutDir + "/bench_stats.mkv";
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::FreeBytesAt(path));
}

void BM_GetRecordingStats(benchmark::State& state) {
    SorvaneStats stats;
    for (auto _ : state) {
        stats.size = sizeof stats;
        benchmark::DoNotOptimize(GetRecordingStats(&stats));
    }
}

BENCHMARK(BM_AtomicAddOnly);
BENCHMARK(BM_CountOutputWrite);
BENCHMARK(BM_FreeBytesAt);
BENCHMARK(BM_GetRecordingStats);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--out-dir=", 10) == 0) gOutDir = argv[i] + 10;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
