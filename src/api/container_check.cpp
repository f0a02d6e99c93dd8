#include "api/container_check.h"

#include <cstring>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/output_part.h"

namespace sorvane {
namespace {

// Every output the trial muxer opens, its own and those it opens itself (segments,
// playlists), is a buffer in memory.
int OpenInMemory(AVFormatContext*, AVIOContext** pb, const char*, int, AVDictionary**) {
    return avio_open_dyn_buf(pb);
}

int CloseInMemory(AVFormatContext*, AVIOContext* pb) {
    if (!pb) return 0;
    uint8_t* bytes = nullptr;
    avio_close_dyn_buf(pb, &bytes);
    av_free(bytes);
    return 0;
}

// The packet size network protocols give by default: a UDP payload in an Ethernet frame.
constexpr int kTrialPacketBytes = 1472;

// Refuses every blocking operation: a muxer that connects somewhere in its header
// gives up at once with AVERROR_EXIT instead of reaching a peer.
int RefuseBlockingIo(void*) { return 1; }

struct TrialDeleter {
    void operator()(AVFormatContext* trial) const {
        if (trial->pb) CloseInMemory(trial, trial->pb);
        trial->pb = nullptr;
        avformat_free_context(trial);
    }
};

}  // namespace

bool ContainerTakesStreams(const OutputPart& out, const OutputTarget& target) {
    const AVOutputFormat* format = target.context->oformat;
    // Raw sample and metadata writers take any packets and keep no times: the file
    // would hold the video's bytes as sound, or nothing at all.
    if (format->flags & AVFMT_NOTIMESTAMPS) {
        Log("Init: the %s container cannot hold H.264 video with AAC sound (it keeps no timestamps)\n",
            format->name);
        return false;
    }
    // A muxer that opens its outputs itself (playlists and segments, images,
    // network peers) cannot be tried without them: some leak or divide by zero when
    // set up and ended with no packet. Its real header decides at the first image.
    if (format->flags & AVFMT_NOFILE) return true;
    AVFormatContext* made = nullptr;
    if (avformat_alloc_output_context2(&made, format, nullptr, target.path.c_str()) < 0 || !made) return true;
    std::unique_ptr<AVFormatContext, TrialDeleter> trial(made);
    trial->io_open = OpenInMemory;
    trial->io_close2 = CloseInMemory;
    trial->interrupt_callback = AVIOInterruptCB{RefuseBlockingIo, nullptr};
    for (unsigned i = 0; i < target.context->nb_streams; ++i) {
        const AVStream* from = target.context->streams[i];
        AVStream* to = avformat_new_stream(trial.get(), nullptr);
        if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return true;
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
    }
    // Datagram outputs hand their muxer a packet size (RTP needs one); a local file does not.
    const char* protocol = avio_find_protocol_name(target.path.c_str());
    const bool datagrams = protocol && std::strcmp(protocol, "file") != 0 && std::strcmp(protocol, "pipe") != 0;
    if (avio_open_dyn_buf(&trial->pb) < 0) return true;
    if (datagrams) trial->pb->max_packet_size = kTrialPacketBytes;
    const int header = avformat_write_header(trial.get(), nullptr);
    // Some muxers free what their header allocated only in their trailer.
    if (header >= 0) av_write_trailer(trial.get());
    if (header >= 0 || header == AVERROR_EXIT) return true;
    if (!out.tracks.empty()) {
        Log("Init: the %s container cannot hold more than one audio track; record into .mkv, .mp4 or .mov, or "
            "turn separate audio tracks off (%s)\n",
            format->name, AvErrorText(header).c_str());
        return false;
    }
    Log("Init: the %s container cannot hold H.264 video with AAC sound (%s)\n", format->name,
        AvErrorText(header).c_str());
    return false;
}

}  // namespace sorvane
