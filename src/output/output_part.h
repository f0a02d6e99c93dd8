#pragma once
// The output's part of the record: the container and one OutputStream per stream.
// Init creates and opens them on the host thread; from the first image on only the
// mux thread touches them. Pointers are owned by the part until Release.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/ffmpeg.h"
#include "sorvane.h"

namespace sorvane {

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
    OutputStream audio;  // stream 1, AAC
    std::atomic<TimeStampCallback> timeStampCallback{nullptr};
    bool silencePrimed = false;  // mux thread only: the speaker-only catch-up silence is queued
    // Set by the mux thread while it is inside the muxer, and for good from the
    // trailer or the release on; cleared by Reset. When the process exit has ended
    // the threads, the output can be finished only if none was inside it.
    std::atomic<bool> muxerBusy{false};

    void Release();
    void Reset() {
        muxerBusy = false;
        video.streamIndex = audio.streamIndex = -1;
        video.nextPts = audio.nextPts = 0;
        video.finished = audio.finished = false;
        silencePrimed = false;
    }
};

// After the process exit ended the threads of a recording whose header was written:
// writes the trailer (what the encoders still held is lost) and closes the file, unless
// a thread was inside the muxer then. Takes no lock a lost thread may hold and sends
// FFmpeg's messages nowhere. The exiting thread only; the output is spent after.
void FinishOutputAfterThreadsEnded(OutputPart& out);

}  // namespace sorvane
