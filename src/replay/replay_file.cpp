/*
 * Turns a replay snapshot into a finished container file. WriteReplayFile finds the start pts, has
 * AddStreams describe the streams, opens the file and writes the header; WritePackets then merges
 * the streams' packets by decode time, and the trailer and close complete the file. The order
 * matters: the muxer needs the streams before the header, and it may change their time bases
 * there, so packets are rescaled only afterwards. Each step that fails stores its reason in *why,
 * and the snapshot is only read, through new packet references.
 */
#include "replay/replay_file.h"

#include "platform/files.h"

#include <cstring>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avio.h>
}

namespace sorvane {
namespace {

// Closes the file before freeing the context that holds its handle. After WriteReplayFile's own
// avio_closep, pb is null and the close here does nothing, so both paths can end in this deleter.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (!(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

struct BsfDeleter {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};

// The parameter sets of an H.264 keyframe that carries them in-band (an encoder
// opened for a container without global headers), as extradata for a container that
// stores them once. False when the keyframe holds none.
bool ExtradataFromKeyframe(AVCodecParameters* parameters, const AVPacket* keyframe) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* made = nullptr;
    if (!filter || av_bsf_alloc(filter, &made) < 0) return false;
    std::unique_ptr<AVBSFContext, BsfDeleter> bsf(made);
    // The filter reads its codec from par_in, so the parameters go in before av_bsf_init.
    if (avcodec_parameters_copy(bsf->par_in, parameters) < 0 || av_bsf_init(bsf.get()) < 0) return false;
    // The filter takes over the reference it is sent, so it gets a clone and the snapshot's packet
    // stays whole. The emptied clone then receives the result.
    PacketPtr packet(av_packet_clone(keyframe));
    if (!packet || av_bsf_send_packet(bsf.get(), packet.get()) < 0 || av_bsf_receive_packet(bsf.get(), packet.get()) < 0)
        return false;
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (!data || size == 0) return false;
    av_freep(&parameters->extradata);
    // FFmpeg's parsers may read past the end of extradata: the zeroed padding is allocated but not
    // counted in extradata_size.
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) return false;
    memcpy(parameters->extradata, data, size);
    parameters->extradata_size = static_cast<int>(size);
    return true;
}

std::string Failed(const char* what, int error) { return std::string(what) + ": " + AvErrorText(error); }

// Sets up the file's streams from the snapshot's, each in its packets' time base.
bool AddStreams(AVFormatContext* output, const ReplaySnapshot& snapshot, std::string* why) {
    for (size_t i = 0; i < snapshot.streams.size(); ++i) {
        const ReplayStream& from = snapshot.streams[i];
        AVStream* stream = avformat_new_stream(output, nullptr);
        if (!stream) {
            *why = "out of memory";
            return false;
        }
        if (const int copied = avcodec_parameters_copy(stream->codecpar, from.parameters.get()); copied < 0) {
            *why = Failed("copying the stream's parameters", copied);
            return false;
        }
        // A tag belongs to one container's table; 0 lets this muxer choose its own, where a
        // foreign tag could make the header fail.
        stream->codecpar->codec_tag = 0;
        stream->time_base = from.timeBase;
        if (static_cast<int>(i) == snapshot.videoStream) {
            // A time base of 1/30 gives 30/1: the inverse is the frame rate when one tick lasts
            // one picture.
            stream->avg_frame_rate = av_inv_q(from.timeBase);
            const std::vector<PacketPtr>& video = snapshot.packets[i];
            if (stream->codecpar->extradata_size == 0 && (output->oformat->flags & AVFMT_GLOBALHEADER) &&
                !video.empty())
                ExtradataFromKeyframe(stream->codecpar, video.front().get());
        }
        // Muxers differ in the key they read for a track's name: MP4 takes handler_name, Matroska
        // takes title.
        if (!from.title.empty()) {
            av_dict_set(&stream->metadata, "title", from.title.c_str(), 0);
            av_dict_set(&stream->metadata, "handler_name", from.title.c_str(), 0);
        }
    }
    return true;
}

// The packets from the start on, in time order across the streams, shifted to start
// at 0; the sound only within the picture's span.
bool WritePackets(AVFormatContext* output, const ReplaySnapshot& snapshot, int64_t startPts, std::string* why) {
    // The caller has already had a start pts of 0 or more from ReplayStartPts, so the picture
    // queue is not empty and back() is valid.
    const int video = snapshot.videoStream;
    const AVRational videoBase = snapshot.streams[video].timeBase;
    const AVPacket* last = snapshot.packets[video].back().get();
    const int64_t endPts = last->pts + (last->duration > 0 ? last->duration : 1);
    const size_t count = snapshot.streams.size();
    std::vector<size_t> next(count, 0);
    std::vector<int64_t> start(count), end(count);
    // The picture's span in each stream's own ticks. With a picture base of 1/30, a start of 90 is
    // 3 s, which is 144000 for sound in 1/48000; sound packets with a lower pts are skipped.
    for (size_t s = 0; s < count; ++s) {
        start[s] = av_rescale_q(startPts, videoBase, snapshot.streams[s].timeBase);
        end[s] = av_rescale_q(endPts, videoBase, snapshot.streams[s].timeBase);
        const std::vector<PacketPtr>& packets = snapshot.packets[s];
        while (next[s] < packets.size() && packets[next[s]]->pts < start[s]) ++next[s];
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        *why = "out of memory";
        return false;
    }
    for (;;) {
        // Each round takes the stream whose next packet has the lowest dts; on a tie the lower
        // index wins. A stream whose next pts reaches its end is no longer advanced, so it stays
        // out, and no pick means all are finished.
        int pick = -1;
        for (size_t s = 0; s < count; ++s) {
            const std::vector<PacketPtr>& packets = snapshot.packets[s];
            if (next[s] >= packets.size() || packets[next[s]]->pts >= end[s]) continue;
            if (pick < 0 || av_compare_ts(packets[next[s]]->dts, snapshot.streams[s].timeBase,
                                          snapshot.packets[pick][next[pick]]->dts,
                                          snapshot.streams[pick].timeBase) < 0)
                pick = static_cast<int>(s);
        }
        if (pick < 0) return true;
        const AVRational base = snapshot.streams[pick].timeBase;
        if (const int ref = av_packet_ref(packet.get(), snapshot.packets[pick][next[pick]++].get()); ref < 0) {
            *why = Failed("referencing a packet", ref);
            return false;
        }
        // Only this reference's timestamps change. With a start of 144000, a sound pts of 144480
        // becomes 480.
        packet->pts -= start[pick];
        packet->dts -= start[pick];
        packet->stream_index = pick;
        av_packet_rescale_ts(packet.get(), base, output->streams[pick]->time_base);
        // The muxer takes the reference and leaves the packet blank, ready for the next round.
        if (const int written = av_interleaved_write_frame(output, packet.get()); written < 0) {
            *why = Failed("writing", written);
            return false;
        }
    }
}

}  // namespace

bool WriteReplayFile(const ReplaySnapshot& snapshot, const std::string& path, const AVOutputFormat* format,
                     std::string* why) {
    // Checked before anything is created, so an empty snapshot leaves the path untouched.
    const int64_t startPts = ReplayStartPts(snapshot);
    if (startPts < 0) {
        *why = "the buffer holds no picture";
        return false;
    }
    AVFormatContext* made = nullptr;
    if (const int allocated = avformat_alloc_output_context2(&made, format, nullptr, path.c_str()); !made) {
        *why = Failed("creating the container", allocated);
        return false;
    }
    OutputPtr output(made);
    if (!AddStreams(output.get(), snapshot, why)) return false;
    // Set only once this call has opened the file: a failure before that must not remove a file
    // already at the path. The removal needs a plain path, so "file:/tmp/a.mp4" is cut to
    // "/tmp/a.mp4".
    bool opened = false;
    if (!(format->flags & AVFMT_NOFILE)) {
        if (const int open = avio_open2(&output->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr); open < 0) {
            *why = Failed("opening the file", open);
            return false;
        }
        opened = true;
    }
    bool written = false;
    if (const int header = avformat_write_header(output.get(), nullptr); header < 0) {
        *why = Failed("writing the header", header);
    } else if (WritePackets(output.get(), snapshot, startPts, why)) {
        if (const int trailer = av_write_trailer(output.get()); trailer < 0) *why = Failed("writing the end", trailer);
        else written = true;
    } else {
        av_write_trailer(output.get());  // frees what the header allocated
    }
    if (!(format->flags & AVFMT_NOFILE)) {
        // Buffered bytes may reach the disk only here, so a failed close fails the save. After an
        // earlier failure, the first reason is kept.
        if (const int closed = avio_closep(&output->pb); closed < 0 && written) {
            *why = Failed("closing the file", closed);
            written = false;
        }
    }
    // A save cut short is no replay: nothing half-written stays under the name.
    if (!written && opened) RemoveRegularFile(path.rfind("file:", 0) == 0 ? path.substr(5) : path);
    return written;
}

}  // namespace sorvane
