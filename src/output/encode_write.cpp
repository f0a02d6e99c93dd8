#include "output/encode_write.h"

#include "core/log.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/output_stats.h"

namespace sorvane {

bool NextStepIsVideo(const OutputStream& video, const OutputStream& audio, int audioBlock) {
    if (video.finished) return false;
    if (audio.finished) return true;
    return av_compare_ts(video.nextPts, video.encoder->time_base, audio.nextPts + audioBlock,
                         audio.encoder->time_base) <= 0;
}

bool WriteEncodedPacket(OutputPart& out, OutputStream& stream, AVPacket* packet) {
    // While the output is down, and after a reopen until a picture that needs no
    // earlier one, packets are dropped: nothing is queued for a peer that is away.
    if (stream.video) ++out.stats->framesEncoded;
    if (!out.connected) return out.stats->DroppedByOutput(stream.video);
    if (stream.video && out.awaitKeyframe) {
        if (!(packet->flags & AV_PKT_FLAG_KEY)) return out.stats->DroppedByOutput(true);
        out.awaitKeyframe = false;
    }
    packet->stream_index = stream.streamIndex;
    if (stream.video) {
        // The video time base is 1/fps: the callback's milliseconds are frameIndex × 1000 / fps.
        if (TimeStampCallback callback = out.timeStampCallback.load())
            callback(static_cast<int32_t>(packet->pts),
                     packet->pts * 1000 * stream.encoder->time_base.num / stream.encoder->time_base.den);
    }
    av_packet_rescale_ts(packet, stream.encoder->time_base, out.output->streams[stream.streamIndex]->time_base);
    int written = 0;
    const int packetBytes = packet->size;  // the muxer takes the packet over
    {
        WatchedOperation writing(out.watch, kOutputWriteBoundUs);
        out.muxerBusy = true;
        written = av_interleaved_write_frame(out.output, packet);
        out.muxerBusy = false;
    }
    if (written < 0) {
        out.stats->DroppedByOutput(stream.video);
        out.writeError = written;
        Log("Error muxing packet\n");
        Log("%s\n", OutputFailureText(out, written).c_str());
        return false;
    }
    if (stream.video) ++out.stats->outputs[0].framesWritten;
    CountOutputWrite(out, packetBytes);
    if (out.onTrialSinceUs && av_gettime_relative() - out.onTrialSinceUs >= kOutputBackAfterUs) {
        out.onTrialSinceUs = 0;
        Log("Output back: %s\n", OutputNameForMessages(out.outputPath).c_str());
    }
    return true;
}

bool EncodeAndWrite(OutputPart& out, OutputStream& stream, AVFrame* frame) {
    const bool forceKeyframe = frame && stream.video && out.forceKeyframe;
    if (forceKeyframe) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        frame->key_frame = 1;
        out.forceKeyframe = false;
    }
    const int sent = avcodec_send_frame(stream.encoder, frame);
    if (forceKeyframe) {
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        frame->key_frame = 0;
    }
    if (sent < 0) {
        Log("failed to send frame for encoding!\n");
        return false;
    }
    AVPacket* packet = stream.packet.get();
    for (;;) {
        const int received = avcodec_receive_packet(stream.encoder, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) {
            Log("failed to encode!\n");
            return false;
        }
        if (!WriteEncodedPacket(out, stream, packet)) return false;
        av_packet_unref(packet);
    }
}

namespace {

// The encoders of the sources' own tracks, once the picture and the mix are drained:
// the muxer orders what they still held by its timestamps.
bool FlushTracks(OutputPart& out, AVPacket* packet) {
    for (OutputStream& track : out.tracks) {
        if (avcodec_send_frame(track.encoder, nullptr) < 0) {
            Log("failed to send frame for encoding!\n");
            return false;
        }
        for (;;) {
            const int received = avcodec_receive_packet(track.encoder, packet);
            if (received == AVERROR_EOF) break;
            if (received < 0) {
                Log("failed to encode!\n");
                return false;
            }
            if (!WriteEncodedPacket(out, track, packet)) return false;
            av_packet_unref(packet);
        }
    }
    return true;
}

}  // namespace

bool FlushEncoders(OutputPart& out, bool withAudio) {
    OutputStream& video = out.video;
    OutputStream& audio = out.audio;
    // From here on nextPts follows what comes out of each encoder.
    video.nextPts = audio.nextPts = 0;
    video.finished = false;
    // Every track with samples drains its encoder: its last frames are still inside it.
    audio.finished = !withAudio;
    int remaining = withAudio ? 2 : 1;
    bool videoSignalled = false, audioSignalled = false;
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        Log("failed to encode!\n");
        return false;
    }
    for (;;) {
        av_packet_unref(packet.get());
        const bool isVideo = NextStepIsVideo(video, audio, 0);
        OutputStream& stream = isVideo ? video : audio;
        bool& signalled = isVideo ? videoSignalled : audioSignalled;
        Log(isVideo ? "flush video\n" : "flush audio\n");
        if (!signalled) {
            signalled = true;
            if (avcodec_send_frame(stream.encoder, nullptr) < 0) {
                Log("failed to send frame for encoding!\n");
                return false;
            }
        }
        const int received = avcodec_receive_packet(stream.encoder, packet.get());
        if (received < 0) {
            av_packet_unref(packet.get());
            if (received == AVERROR(EAGAIN)) continue;
            if (received != AVERROR_EOF) {
                Log("failed to encode!\n");
                return false;
            }
            Log(isVideo ? "\nflush video encoder finished!\n" : "\nflush audio encoder finished!\n");
            if (--remaining == 0) return FlushTracks(out, packet.get());
            stream.finished = true;
            continue;
        }
        stream.nextPts = packet->pts;
        if (!WriteEncodedPacket(out, stream, packet.get())) return false;
        av_packet_unref(packet.get());
    }
}

}  // namespace sorvane
