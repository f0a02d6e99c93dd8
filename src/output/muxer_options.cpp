#include "output/muxer_options.h"

#include <cstring>
#include <initializer_list>

namespace sorvane {

namespace {

// The muxers writing ISO media files: each keeps its whole index for the trailer
// unless it writes fragments.
bool IsIsoMedia(const AVOutputFormat* format) {
    for (const char* iso : {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "f4v"})
        if (std::strcmp(format->name, iso) == 0) return true;
    return false;
}

bool IsHls(const AVOutputFormat* format) { return std::strcmp(format->name, "hls") == 0; }

}  // namespace

int64_t ForcedKeyframeInterval(const AVOutputFormat* format, int fps, bool replayBuffer) {
    if (IsHls(format)) return int64_t{kSegmentSeconds} * fps;
    return replayBuffer ? int64_t{kReplayKeyframeSeconds} * fps : 0;
}

bool SilentTrackWithoutSound(const AVOutputFormat* format) { return !IsIsoMedia(format); }

AVDictionary* CrashSafeMuxerOptions(const AVOutputFormat* format, bool localFile) {
    AVDictionary* options = nullptr;
    // Without it a file receives data in blocks of the I/O buffer: a still picture
    // leaves it empty for many seconds. Peers keep FFmpeg's default, which already
    // hands on each packet where the protocol allows it.
    if (localFile) av_dict_set(&options, "flush_packets", "1", 0);
    if (IsIsoMedia(format)) {
        // An empty index up front, then one fragment a second; the trailer adds the
        // random access index that gives readers the duration and seeking.
        av_dict_set(&options, "movflags", "+empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", "1000000", 0);
    } else if (std::strcmp(format->name, "matroska") == 0 || std::strcmp(format->name, "webm") == 0) {
        // In milliseconds; a cluster reaches the file only when it is closed.
        av_dict_set(&options, "cluster_time_limit", "1000", 0);
    } else if (IsHls(format)) {
        // Every segment of the recording stays in the playlist, not only the last five.
        av_dict_set_int(&options, "hls_time", kSegmentSeconds, 0);
        av_dict_set(&options, "hls_list_size", "0", 0);
    }
    return options;
}

}  // namespace sorvane
