#include "output/output_format.h"

#include "core/url_secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace sorvane {
namespace {

struct SchemeFormat {
    std::string_view scheme;
    const char* format;
};

// Live peers expect a bare stream key or host:port, so the scheme has to say the
// container. rtp:// sends datagrams as they are, so TS for it needs the RTP framing
// of the rtp_mpegts muxer to be readable by an RTP receiver.
constexpr SchemeFormat kSchemeFormats[] = {
    {"rtmp", "flv"}, {"rtmps", "flv"},  {"udp", "mpegts"},
    {"srt", "mpegts"}, {"tcp", "mpegts"}, {"rtp", "rtp_mpegts"},
};

// The scheme of "scheme://...", lower-cased; empty when the name is not such a URL.
std::string Scheme(const std::string& name) {
    const size_t end = name.find("://");
    if (end == std::string::npos || end == 0) return {};
    std::string scheme;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!allowed) return {};
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

// SRT's receive latency when the URL names none, and a margin for the path and the
// receiver's own delivery on top of it.
constexpr int64_t kSrtDefaultLatencyUs = 120000;
constexpr int64_t kSrtDeliveryMarginUs = 100000;

}  // namespace

bool IsReplayOnlyOutput(const std::string& name) { return name == "replay:"; }

const AVOutputFormat* ChooseOutputFormat(const std::string& name) {
    if (IsReplayOnlyOutput(name)) return av_guess_format("null", nullptr, nullptr);
    const std::string scheme = Scheme(name);
    // A file name may hold a '?'; only a URL has a query string.
    const std::string guessed = scheme.empty() ? name : name.substr(0, name.find('?'));
    if (const AVOutputFormat* format = av_guess_format(nullptr, guessed.c_str(), nullptr)) return format;
    for (const SchemeFormat& entry : kSchemeFormats) {
        if (entry.scheme == scheme) return av_guess_format(entry.format, nullptr, nullptr);
    }
    return nullptr;
}

// An SRT receiver holds each packet for the connection's latency before handing it on,
// and drops what it still holds once the sender closes. The encoder's last frames go
// out in a burst right before the close, so without this time they are lost.
int64_t ReceiverHoldMicroseconds(const std::string& name) {
    if (Scheme(name) != "srt") return 0;
    const size_t query = name.find('?');
    int64_t latency = kSrtDefaultLatencyUs;
    if (query != std::string::npos) {
        bool named = false;
        int64_t largest = 0;
        for (const char* tag : {"latency", "rcvlatency", "peerlatency"}) {
            char value[32];
            if (!av_find_info_tag(value, sizeof value, tag, name.c_str() + query)) continue;
            named = true;
            largest = std::max<int64_t>(largest, std::strtoll(value, nullptr, 10));
        }
        if (named) latency = largest;
    }
    return latency + kSrtDeliveryMarginUs;
}

bool IsLocalFileOutput(const std::string& name) {
    const char* protocol = avio_find_protocol_name(name.c_str());
    return protocol && std::strcmp(protocol, "file") == 0;
}

bool ReconnectableOutput(const std::string& name) {
    const std::string scheme = Scheme(name);
    return scheme == "rtmp" || scheme == "rtmps" || scheme == "srt" || scheme == "tcp";
}

std::string OutputNameForMessages(const std::string& name) { return UrlWithoutSecrets(name); }

}  // namespace sorvane
