#pragma once
// The output's connection: opened by Init, opened again by the mux thread when a
// network output went away. Each blocking step is bounded by the part's watch.
#include <atomic>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace sorvane {

struct OutputPart;

// Puts the watch's callback on the context (for the muxers that open their own
// outputs too) and opens out.outputPath for writing, within kOutputOpenBoundUs.
// *error is FFmpeg's code on failure.
bool OpenOutputIo(OutputPart& out, const std::atomic<bool>* stopRequested, int* error);

// Writes context's header (out.output's, or a reopened one's) with the muxer's
// options that keep a recording readable (output/muxer_options.h), within
// kOutputOpenBoundUs; SIGPIPE is kept from the calling thread meanwhile. FFmpeg's
// error, or >= 0. Every header of a recording is written here.
int WriteOutputHeader(OutputPart& out, AVFormatContext* context);

// Drops the connection and makes a new context for out.outputPath with the same
// container, streams and metadata (the encoders stay), opens it and writes its
// header, each within kOutputOpenBoundUs. On success it replaces out.output; on
// failure the old context stays, without a connection. *error as above.
bool ReopenOutput(OutputPart& out, int* error);

// FFmpeg's reason for a failed open or write, or the watch's when it ended the wait.
std::string OutputFailureText(const OutputPart& out, int error);

}  // namespace sorvane
