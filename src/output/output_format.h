#pragma once
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace sorvane {

// The container for an output name: guessed from the name as FFmpeg does (for a URL,
// without its query string), else chosen by the URL's scheme (rtmp/rtmps: FLV; udp,
// srt, tcp: MPEG-TS; rtp: MPEG-TS in RTP). Null when neither knows one.
const AVOutputFormat* ChooseOutputFormat(const std::string& name);

// "replay:": a recording whose only output is the replay buffer. Its container is
// FFmpeg's null muxer, which opens nothing and drops what it is given.
bool IsReplayOnlyOutput(const std::string& name);

// How long the output must stay open after its last write for a live receiver to hand
// on all it was sent, in microseconds; 0 for outputs that need no such time.
int64_t ReceiverHoldMicroseconds(const std::string& name);

// True when FFmpeg writes the output through its file protocol: a local file (or a
// FIFO or device named by its path).
bool IsLocalFileOutput(const std::string& name);

// Outputs to a live peer that may go away and come back (rtmp, rtmps, srt, tcp): the
// recording opens them again rather than ending.
bool ReconnectableOutput(const std::string& name);

// The name as messages show it: a URL without its user and password or query string
// (where tokens go).
std::string OutputNameForMessages(const std::string& name);

}  // namespace sorvane
