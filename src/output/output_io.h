#pragma once
// An output's connection: opened by Init, opened again by the mux thread when a
// network output went away, and for each part of split files. Each blocking step is
// bounded by the target's watch.
#include <atomic>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace sorvane {

struct OutputPart;
struct OutputTarget;

// Puts the watch's callback on the target's context (for the muxers that open their
// own outputs too) and opens target.file for writing, within kOutputOpenBoundUs.
// *error is FFmpeg's code on failure.
bool OpenOutputIo(OutputTarget& target, const std::atomic<bool>* stopRequested, int* error);

// Writes context's header (the target's, or a reopened one's) with the muxer's
// options that keep a recording readable (output/muxer_options.h), within
// kOutputOpenBoundUs; SIGPIPE is kept from the calling thread meanwhile. FFmpeg's
// error, or >= 0. Every header of a recording is written here.
int WriteOutputHeader(OutputTarget& target, AVFormatContext* context);

// A new context in `format` (null: from's) for `file` with the streams of `from`, in
// the same order, in the encoders' time bases, with from's metadata and muxing
// flags. Nothing is opened. FFmpeg's error, or >= 0 with *made set.
int MakeContextLike(const OutputPart& out, const AVFormatContext* from, const AVOutputFormat* format,
                    const std::string& file, AVFormatContext** made);

// Opens target.file on a context made by MakeContextLike and writes its header,
// within the watch's bounds; on failure closes what it opened. FFmpeg's error or >= 0.
int OpenAndWriteHeader(OutputTarget& target, AVFormatContext* context);

// Drops the connection and makes a new context for target.file with the same
// container, streams and metadata (the encoders stay), opens it and writes its
// header, each within kOutputOpenBoundUs. On success it replaces target.context; on
// failure the old context stays, without a connection. *error as above.
bool ReopenOutput(const OutputPart& out, OutputTarget& target, int* error);

// Writes the target's trailer (with split files: finishes the parts still open,
// each named in a message), within kOutputWriteBoundUs, and counts its bytes. The
// output is spent after: muxerBusy stays set. FFmpeg's error, or >= 0.
int WriteOutputTrailer(OutputTarget& target);

// FFmpeg's reason for a failed open or write, or the watch's when it ended the wait.
std::string OutputFailureText(const OutputTarget& target, int error);

}  // namespace sorvane
