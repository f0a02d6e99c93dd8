// What handing the output's writes to a writer thread (output/bounded_io.h) costs,
// against FFmpeg's own context writing in place: packets of a 1080p30 recording's
// sizes written to a regular file and flushed one by one, as the muxer does with
// flush_packets. Process CPU time, so the writer thread's share counts too.
//
//   bench_output_writes [--out-dir=DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "output/bounded_io.h"

namespace {

std::string gOutDir = "/tmp";

// Never interrupts: the writes here do not stall.
int NoInterrupt(void*) { return 0; }

// One second of a 1080p30 recording of scrolling content, by packet: a keyframe,
// then P-frames (about 4.5 Mbit/s in all), and AAC frames between them.
std::vector<int> PacketSizes() {
    std::vector<int> sizes;
    for (int frame = 0; frame < 30; ++frame) {
        sizes.push_back(frame == 0 ? 120000 : 14000);
        sizes.push_back(370);
        if (frame % 2 == 0) sizes.push_back(370);
    }
    return sizes;
}

void Write(benchmark::State& state, bool writerThread) {
    const std::string path = gOutDir + (writerThread ? "/bench_writes_thread.bin" : "/bench_writes_in_place.bin");
    const std::vector<int> sizes = PacketSizes();
    const std::vector<uint8_t> bytes(200000, 0x5A);
    int64_t packets = 0, written = 0;
    for (auto _ : state) {
        AVIOContext* pb = nullptr;
        const int opened = writerThread ? sorvane::OpenWithWriterThread(&pb, path, AVIOInterruptCB{NoInterrupt, nullptr})
                                        : avio_open2(&pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
        if (opened < 0) {
            state.SkipWithError("cannot open the output file");
            return;
        }
        for (const int size : sizes) {
            avio_write(pb, bytes.data(), size);
            avio_flush(pb);
            written += size;
        }
        packets += static_cast<int64_t>(sizes.size());
        sorvane::CloseOutputIo(&pb);
    }
    std::remove(path.c_str());
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(written);
}

// One iteration: one second of the recording, opened, written and closed.
void BM_RecordingSecondInPlace(benchmark::State& state) { Write(state, false); }
void BM_RecordingSecondThroughWriterThread(benchmark::State& state) { Write(state, true); }

BENCHMARK(BM_RecordingSecondInPlace)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordingSecondThroughWriterThread)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out-dir=", 10) == 0)
            gOutDir = argv[i] + 10;
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
