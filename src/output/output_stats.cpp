#include "output/output_stats.h"

#include "core/clock.h"
#include "output/output_format.h"
#include "platform/files.h"

namespace sorvane {
namespace {

constexpr int64_t kFreeSpaceEveryUs = 1000000;

}  // namespace

void CountOutputFinished(RecordingStats& stats, const OutputTarget& target) {
    const AVIOContext* io = target.context ? target.context->pb : nullptr;
    // A split output's parts are closed as they go; their bytes are counted already.
    const int64_t size = !target.split && io && (io->seekable & AVIO_SEEKABLE_NORMAL)
                             ? avio_size(const_cast<AVIOContext*>(io))
                             : -1;
    if (size < 0) return CountOutputWrite(stats, target, 0);
    stats.NoteOutputBytes(target.index, size, NowUs());
}

void CountOutputWrite(RecordingStats& stats, const OutputTarget& target, int packetBytes) {
    // The replay buffer's own output writes nothing.
    if (IsReplayOnlyOutput(target.path)) return;
    OutputCounters& counters = stats.outputs[target.index];
    counters.packetBytes += packetBytes;
    // What the connections' I/O passed on, headers, index and rewrites included: a
    // file's size. A muxer that opens its own files has none: what it was given stands in.
    const bool ownFiles = !target.context || !target.context->pb;
    const int64_t now = NowUs();
    stats.NoteOutputBytes(target.index, ownFiles ? counters.packetBytes : target.figures->bytesWritten.load(), now);
    if (counters.local && now - counters.freeCheckedUs >= kFreeSpaceEveryUs) {
        counters.freeCheckedUs = now;
        const std::string& name = target.path;
        counters.freeBytes = FreeBytesAt(name.rfind("file:", 0) == 0 ? name.substr(5) : name);
    }
}

}  // namespace sorvane
