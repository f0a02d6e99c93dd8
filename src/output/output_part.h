#pragma once
// The output's part of the record: the container and one OutputStream per stream.
// Init creates and opens them on the host thread; from the first image on only the
// mux thread touches them. Pointers are owned by the part until Release.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/io_watch.h"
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

    std::string outputPath;
    AVFormatContext* output = nullptr;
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
    std::atomic<TimeStampCallback> timeStampCallback{nullptr};
    // Without sound the audio track is silence as long as the picture (else it stays
    // empty); set with the output.
    bool silentTrack = true;
    // Bounds each blocking operation on `output`; its callback is the context's.
    IoWatch watch;
    // Mux thread only, once recording. connected: the output takes packets; false
    // while a lost network output is being opened again, and packets are dropped.
    // writeError: the reason of the last failed write, 0 when the encoder failed.
    bool connected = true;
    int writeError = 0;
    // After a reopen the next video frame is sent as a keyframe, and video packets
    // are dropped until a keyframe comes out: what the encoder still held refers to
    // pictures the new connection never got.
    bool forceKeyframe = false;
    bool awaitKeyframe = false;
    // On trial after a reopen: av_gettime_relative at the reopen until a write taken
    // kOutputBackAfterUs later says "Output back"; 0 otherwise.
    int64_t onTrialSinceUs = 0;
    // Set by the mux thread while it is inside the muxer, and for good from the
    // trailer or the release on; cleared by Reset. When the process exit has ended
    // the threads, the output can be finished only if none was inside it.
    std::atomic<bool> muxerBusy{false};
    // The record's counters; the mux thread adds what it encodes and writes.
    RecordingStats* stats = &UnattachedStats();

    void Release();
    void Reset() {
        muxerBusy = false;
        video.streamIndex = audio.streamIndex = -1;
        video.nextPts = audio.nextPts = 0;
        video.finished = audio.finished = false;
        connected = true;
        writeError = 0;
        forceKeyframe = awaitKeyframe = false;
        onTrialSinceUs = 0;
        watch.Clear();
    }
};

// After the process exit ended the threads of a recording whose header was written:
// writes the trailer (what the encoders still held is lost) and closes the file, unless
// a thread was inside the muxer then. Takes no lock a lost thread may hold and sends
// FFmpeg's messages nowhere. The exiting thread only; the output is spent after.
void FinishOutputAfterThreadsEnded(OutputPart& out);

}  // namespace sorvane
