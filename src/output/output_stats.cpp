#include "output/output_stats.h"

#include "core/clock.h"
#include "platform/files.h"

namespace sorvane {
namespace {

constexpr int64_t kFreeSpaceEveryUs = 1000000;

}  // namespace

void CountOutputFinished(OutputPart& out) {
    AVIOContext* io = out.output ? out.output->pb : nullptr;
    const int64_t size = io && (io->seekable & AVIO_SEEKABLE_NORMAL) ? avio_size(io) : -1;
    if (size < 0) return CountOutputWrite(out, 0);
    out.stats->NoteOutputBytes(0, size, NowUs());
}

void CountOutputWrite(OutputPart& out, int packetBytes) {
    OutputCounters& counters = out.stats->outputs[0];
    counters.packetBytes += packetBytes;
    // What the connection's I/O passed on, headers, index and rewrites included: a
    // file's size. A muxer that opens its own files has none: what it was given stands in.
    const AVIOContext* io = out.output ? out.output->pb : nullptr;
    const int64_t now = NowUs();
    out.stats->NoteOutputBytes(0, io ? io->bytes_written : counters.packetBytes, now);
    if (counters.local && now - counters.freeCheckedUs >= kFreeSpaceEveryUs) {
        counters.freeCheckedUs = now;
        const std::string& name = out.outputPath;
        counters.freeBytes = FreeBytesAt(name.rfind("file:", 0) == 0 ? name.substr(5) : name);
    }
}

}  // namespace sorvane
