#pragma once
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace sorvane {

// The container for an output name: guessed from the name as FFmpeg does (for a URL,
// without its query string), else chosen by the URL's scheme (rtmp/rtmps: FLV; udp,
// srt, tcp: MPEG-TS; rtp: MPEG-TS in RTP). Null when neither knows one.
const AVOutputFormat* ChooseOutputFormat(const std::string& name);

}  // namespace sorvane
