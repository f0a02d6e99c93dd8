#pragma once
// The replay buffer: the last seconds of a recording's encoded packets, picture and
// sound, kept in memory as references to the encoders' own buffers (no copy), so that
// the host can save them into a file at any moment. The mux thread keeps every packet
// it hands to the output (Keep); a host thread takes a snapshot under the buffer's
// lock and writes it outside the lock (replay_file.h), so the mux thread never waits
// for a save's disk writes.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ffmpeg.h"

namespace sorvane {

struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// One stream of the recording as a saved replay carries it: the encoder's
// parameters, the time base of its packets (the encoder's) and its title.
struct ReplayStream {
    CodecParametersPtr parameters;
    AVRational timeBase{1, 1};
    std::string title;
};

// What a save writes: copies of the streams and references to their packets, each
// stream's in the order they were encoded. Owned by the saving thread.
// A file the recording writes, which a save must not overwrite: an output's name, and
// whether it is written as numbered parts (name-001.ext, ...) instead.
struct RecordedOutput {
    std::string path;
    bool split = false;
};

struct ReplaySnapshot {
    std::vector<ReplayStream> streams;
    std::vector<std::vector<PacketPtr>> packets;  // per stream
    int videoStream = -1;
    int32_t seconds = 0;
    std::vector<RecordedOutput> recordingOutputs;  // what a save must not overwrite
};

class ReplayBuffer {
public:
    ~ReplayBuffer() { Release(); }

    // Keeps, from now on, the packets of `streams` (indexed as the packets' stream
    // indices; the picture is `videoStream`): at least the last `seconds` of picture
    // behind the newest, from a keyframe, and at most `maxBytes` of packets. Init.
    bool Start(int32_t seconds, int64_t maxBytes, std::vector<ReplayStream> streams, int videoStream,
               std::vector<RecordedOutput> recordingOutputs);
    // A reference to an encoded packet of stream `streamIndex`, its timestamps in
    // that stream's time base; what falls out of the bounds is dropped, whole key
    // intervals at a time. Mux thread.
    void Keep(int streamIndex, const AVPacket* packet);

    enum class Take { Off, Empty, OutOfMemory, Taken };
    // Copies of what is kept, under the lock; Empty while no keyframe is kept yet.
    // Any thread.
    Take Snapshot(ReplaySnapshot* snapshot) const;
    // Drops a snapshot's references under the buffer's lock, once its save is over:
    // the packets' last reference may be the buffer's or the snapshot's, and the lock
    // orders the save's reads of their data before the free on the mux thread (the
    // reference counts alone are atomics of FFmpeg's that race detectors do not see).
    void ReleaseSnapshot(ReplaySnapshot& snapshot) const;
    // The bytes of packet data kept now.
    int64_t Bytes() const;
    // Drops every packet and turns the buffer off. The end of the recording.
    void Release();

private:
    struct Kept {
        PacketPtr packet;
        int64_t timeUs;  // its pts on the recording's time
        int64_t bytes;   // what it holds in memory
    };
    void TrimLocked();
    void DropFrontLocked(std::deque<Kept>& queue);
    int64_t VideoEndUsLocked() const;

    mutable std::mutex mutex_;
    bool on_ = false;
    int32_t seconds_ = 0;
    int64_t maxBytes_ = 0;
    int videoStream_ = -1;
    std::vector<ReplayStream> streams_;
    std::vector<RecordedOutput> recordingOutputs_;
    std::vector<std::deque<Kept>> kept_;  // per stream; the picture's starts with a keyframe
    int64_t bytes_ = 0;
    bool toldShort_ = false;  // the byte bound cut into the seconds asked for: said once
};

// Picks what a save writes from a snapshot: from the last keyframe at or before the
// newest picture's end minus the seconds asked for (or the first one kept), the
// sound cut to the picture's span. Returns the picture's first pts; -1 without picture.
int64_t ReplayStartPts(const ReplaySnapshot& snapshot);

}  // namespace sorvane
