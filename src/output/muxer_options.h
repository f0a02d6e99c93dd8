#pragma once
// The muxer's options for the header of a recording. Host thread, at the first image.
extern "C" {
#include <libavformat/avformat.h>
}

namespace sorvane {

// Options that keep a recording readable when the process dies, for
// avformat_write_header; the caller frees the dictionary. A local file gets every
// packet to the operating system as it is written; Matroska closes a cluster at least
// once a second; MP4 and MOV are written as fragments of one second (the keyframes
// are 250 frames apart, too far to cut at), indexed at the end by the trailer. A
// crash loses at most the last second the encoder delivered.
AVDictionary* CrashSafeMuxerOptions(const AVOutputFormat* format, bool localFile);


}  // namespace sorvane
