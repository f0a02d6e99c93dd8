#pragma once
// The output's part of the record: one OutputStream per stream (the encoders, one
// set) and the outputs their packets go to, each an OutputTarget with its own
// container. Init creates and opens them on the host thread; from the first image on
// only the mux thread touches them. Pointers are owned by the part until Release.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/io_watch.h"
#include "output/output_target.h"
#include "replay/replay_buffer.h"
#include "stats/recording_stats.h"
#include "sorvane.h"

namespace sorvane {

// The output's bounds, on the monotonic clock. Opening a network output (connect,
// handshake, publish) and writing its header:
constexpr int64_t kOutputOpenBoundUs = 10 * 1000000LL;
// One write the peer does not take while recording; past it the output counts as lost.
constexpr int64_t kOutputWriteBoundUs = 10 * 1000000LL;
// After Stop one write may wait this long, so the end of a recording never hangs.
constexpr int64_t kOutputWriteAfterStopBoundUs = 5 * 1000000LL;
// A network output opened again counts as back once its writes have gone on being
// taken this long: a peer that accepts and never reads takes writes too, until the
// kernel's buffers on both sides are full, which at a recording's rates takes seconds.
constexpr int64_t kOutputBackAfterUs = 5 * 1000000LL;

// One encoded stream of the output: its encoder, its index in the container and the
// pts of the next frame to be sent, in the encoder's time base. Streams interleave on
// what was sent, not on what the muxer was given: x264 holds ~40 frames back, so the
// written pts trails the sent one by more than a second.
struct OutputStream {
    AVCodecContext* encoder = nullptr;
    int32_t streamIndex = -1;
    bool video = false;
    int64_t nextPts = 0;
    bool finished = false;  // takes no more part in interleaving
    FramePtr frame;         // the mux thread's working frame and packet
    PacketPtr packet;

    // Frees the encoder and the working objects; the index goes back to -1.
    void Release();
};

struct OutputPart {
    OutputPart() { video.video = true; }

    // Init's output path (the first target's), kept for the next Init's messages.
    std::string outputPath;
    // Where the packets go: Init's output first, then AddOutput's, at most
    // kMaxOutputs. Created by Init, freed by Release.
    std::vector<std::unique_ptr<OutputTarget>> targets;
    OutputStream video;  // stream 0, H.264
    OutputStream audio;  // stream 1, AAC: the mix of every sound source, what players play
    // With separate tracks (SetSeparateAudioTracks): one AAC stream per sound source after
    // the mix, in the sources' order; each advances with the mix, block by block.
    std::vector<OutputStream> tracks;

    // The stream of the container with this index; null for none.
    const OutputStream* StreamWithIndex(int index) const {
        if (video.streamIndex == index) return &video;
        if (audio.streamIndex == index) return &audio;
        for (const OutputStream& t : tracks)
            if (t.streamIndex == index) return &t;
        return nullptr;
    }
    // Each output's figures by its index, from Init to the next Init; `outputs` of
    // them belong to the last recording (0 before any Init).
    std::array<OutputFigures, kMaxOutputs> figures;
    std::atomic<int32_t> outputs{0};
    // Init: the figures start anew for a recording of no output yet.
    void BeginFigures() {
        for (OutputFigures& f : figures) f.Reset();
        outputs = 0;
    }
    // Appends an output made for this recording and ties it to its figures.
    OutputTarget& AddTarget(std::unique_ptr<OutputTarget> target) {
        target->figures = &figures[static_cast<size_t>(target->index)];
        targets.push_back(std::move(target));
        outputs = static_cast<int32_t>(targets.size());
        return *targets.back();
    }
    // The first output: Init's. Null before Init made it.
    OutputTarget* First() const { return targets.empty() ? nullptr : targets.front().get(); }
    // Whether any output still takes part (connected, or being opened again).
    bool AnyTargetLeft() const {
        for (const auto& t : targets)
            if (!t->ended) return true;
        return false;
    }
    std::atomic<TimeStampCallback> timeStampCallback{nullptr};
    // Without sound the audio track is silence as long as the picture (else it stays
    // empty); set with the output.
    bool silentTrack = true;
    // The next video frame is sent as a keyframe (after a reopen, at a split file's
    // cut). Mux thread only.
    bool forceKeyframe = false;
    // The replay buffer (replay/): a reference to every packet delivered, kept by the
    // mux thread while SetReplayBuffer's setting was on at Init; saves read it from host
    // threads under its own lock. Emptied and turned off by Release.
    ReplayBuffer replay;
    // A keyframe at least every keyframeInterval frames of the picture, forced at the
    // first frame at or past nextKeyframePts (dropped slots leave gaps in the pts):
    // HLS segments and replays start only at one. 0: the encoder's own interval.
    int64_t keyframeInterval = 0;
    int64_t nextKeyframePts = 0;
    // The record's counters; the mux thread adds what it encodes and writes.
    RecordingStats* stats = &UnattachedStats();

    void Release();
    void Reset() {
        video.streamIndex = audio.streamIndex = -1;
        video.nextPts = audio.nextPts = 0;
        video.finished = audio.finished = false;
        forceKeyframe = false;
        keyframeInterval = nextKeyframePts = 0;
    }
};

// After the process exit ended the threads of a recording whose header was written:
// writes each output's trailer (what the encoders still held is lost) and closes it,
// unless a thread was inside that muxer then. Takes no lock a lost thread may hold and sends
// FFmpeg's messages nowhere. The exiting thread only; the output is spent after.
void FinishOutputAfterThreadsEnded(OutputPart& out);

}  // namespace sorvane
