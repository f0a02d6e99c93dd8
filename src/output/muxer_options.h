#pragma once
// The muxer's options for the header of a recording. Host thread, at the first image.
#include <cstdint>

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

// Whether a recording without sound carries a silent track in this container (true)
// or an empty one. Every reader then finds the audio's format and the true length
// (GStreamer reads an MPEG-TS file with an empty track as lasting 0 s). The exception
// is the fragmented ISO media file: GStreamer reads one whose tracks all have samples
// as one fragment short, and one with an empty track whole.
bool SilentTrackWithoutSound(const AVOutputFormat* format);

// HLS segments are cut every kSegmentSeconds, each at a keyframe forced there, so a
// crash loses at most the open segment.
constexpr int kSegmentSeconds = 2;
// With the replay buffer on, a replay starts at a keyframe forced every
// kReplayKeyframeSeconds: a save lasts at most that much more than asked. Shorter costs
// bit rate on pictures that change little (bench/RESULTS.md: +32 % at 4 s, +111 % at
// 2 s for a scrolling page at 1080p30), and the one encode serves every output.
constexpr int kReplayKeyframeSeconds = 4;

// The keyframe interval a recording forces, in frames: kSegmentSeconds for HLS (with
// the buffer too), else kReplayKeyframeSeconds with the replay buffer on; 0 leaves the
// encoder's own (250 frames).
int64_t ForcedKeyframeInterval(const AVOutputFormat* format, int fps, bool replayBuffer);

}  // namespace sorvane
