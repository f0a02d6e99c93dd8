#pragma once
// One place the recording's packets go: its own container, connection, watch and
// failure. The encoders are the part's; every target gets the same packets, each
// rescaled to its own streams. Init creates the targets and opens them on the host
// thread; from the first image on only the mux thread touches them, except the
// counters (atomic, for any reader).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ffmpeg.h"
#include "core/io_watch.h"
#include "core/lifecycle.h"

namespace sorvane {

class SplitFiles;

// Most outputs of one recording, Init's own included.
constexpr int kMaxOutputs = 4;

// What a host may ask of an output while and after it is written: kept by the output
// part from Init to the next Init, so they outlast the output itself. Written by the
// mux thread (and the host's thread for the header), read by anyone.
struct OutputFigures {
    // Bytes handed to the output's I/O so far, every part and connection together.
    std::atomic<int64_t> bytesWritten{0};
    // How this output stands: Running, Complete once its trailer is written, or the
    // failure that ended it.
    std::atomic<RecordingStatus> status{RecordingStatus::Running};
    void Reset() {
        bytesWritten = 0;
        status = RecordingStatus::Running;
    }
};

struct OutputTarget {
    OutputTarget(int32_t index, std::string path);
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // Stable for the recording: 0 for Init's output, then AddOutput's in their order.
    const int32_t index;
    // The name as the host gave it: its container, its protocol, the messages'
    // name. With split files the base the parts are named from.
    const std::string path;
    // What `context` writes now: `path`, or the part being written.
    std::string file;
    AVFormatContext* context = nullptr;  // owned; freed by Release
    // Bounds each blocking operation on `context`; its callback is the context's.
    IoWatch watch;
    // Mux thread only, once recording. headerWritten: the first header went out.
    // connected: the output takes packets; false while a lost network output is
    // being opened again, and packets are dropped. ended: failed for good, it takes
    // nothing more while the other outputs go on. writeError: the reason of the
    // last failed write, not yet handled; the target takes nothing until it is.
    bool headerWritten = false;
    bool connected = true;
    bool ended = false;
    int writeError = 0;
    // After a reopen video packets are dropped until a keyframe comes out: what the
    // encoder still held refers to pictures the new connection never got.
    bool awaitKeyframe = false;
    // On trial after a reopen: av_gettime_relative at the reopen until a write taken
    // kOutputBackAfterUs later says "Output back"; 0 otherwise.
    int64_t onTrialSinceUs = 0;
    // Set by the mux thread while it is inside the muxer, and for good from the
    // trailer or the release on. When the process exit has ended the threads, the
    // output can be finished only if none was inside it.
    std::atomic<bool> muxerBusy{false};
    // Its byte count and standing: the part's OutputFigures for its index once Init
    // made it (OutputPart::AddTarget); its own otherwise. Not owned.
    OutputFigures* figures = &ownFigures_;
    // Files split by time or size: the parts' state; null when this output is one file.
    std::unique_ptr<SplitFiles> split;
    // The mux thread's reference to the packet being written here.
    PacketPtr packet;

    // Whether it still takes packets now (connected, and no failure pending).
    bool Takes() const { return connected && !ended && writeError == 0; }
    // Stores in figures->bytesWritten what the closed contexts and the open ones wrote: after
    // each write, and once a context's I/O is closed. CountClosedIo keeps what a
    // context wrote; call it right before its I/O is closed.
    void CountBytes();
    void CountClosedIo() { CountClosedIo(context); }
    // The same for another context of this output's (a split file's part).
    void CountClosedIo(const AVFormatContext* closing);
    // Frees the context (closing its I/O within the bound after Stop) and the parts.
    void Release();

private:
    int64_t closedBytes_ = 0;
    OutputFigures ownFigures_;
};

}  // namespace sorvane
