#include "output/encode_write.h"

#include "core/log.h"
#include "output/output_format.h"
#include "output/output_io.h"
#include "output/split_files.h"
#include "output/output_stats.h"

namespace sorvane {

// A tie goes to the video. With time bases 1/60 and 1/48000, audio.nextPts 1024 and a block of
// 1024, the sound would end at 42.7 ms: video pts 2 (33.3 ms) goes first, video pts 3 (50 ms)
// waits for the audio.
bool NextStepIsVideo(const OutputStream& video, const OutputStream& audio, int audioBlock) {
    if (video.finished) return false;
    if (audio.finished) return true;
    return av_compare_ts(video.nextPts, video.encoder->time_base, audio.nextPts + audioBlock,
                         audio.encoder->time_base) <= 0;
}

namespace {

// Whether this output takes the packet: connected, no failure pending, and after a
// reopen not before the first keyframe.
bool TargetTakes(const OutputTarget& target, const OutputStream& stream, const AVPacket* packet) {
    if (!target.Takes()) return false;
    return !(stream.video && target.awaitKeyframe && !(packet->flags & AV_PKT_FLAG_KEY));
}

}  // namespace

bool WritePacketTo(OutputTarget& target, const OutputStream& stream, const AVPacket* packet) {
    if (!target.packet) target.packet.reset(av_packet_alloc());
    AVPacket* own = target.packet.get();
    int written = own ? av_packet_ref(own, packet) : AVERROR(ENOMEM);
    AVFormatContext* context = target.context;
    if (written >= 0 && target.split) written = target.split->Route(target, stream, own, &context);
    if (written >= 0) {
        av_packet_rescale_ts(own, stream.encoder->time_base, context->streams[stream.streamIndex]->time_base);
        WatchedOperation writing(target.watch, kOutputWriteBoundUs);
        target.muxerBusy = true;
        written = av_interleaved_write_frame(context, own);
        target.muxerBusy = false;
    }
    av_packet_unref(own);
    target.CountBytes();
    if (written < 0) {
        target.writeError = written;
        Log("Error muxing packet\n");
        Log("%s\n", OutputFailureText(target, written).c_str());
        return false;
    }
    if (target.split) target.split->AfterWrite(target);
    if (target.onTrialSinceUs && av_gettime_relative() - target.onTrialSinceUs >= kOutputBackAfterUs) {
        target.onTrialSinceUs = 0;
        Log("Output back: %s\n", OutputNameForMessages(target.path).c_str());
    }
    return true;
}

bool DeliverPacket(OutputPart& out, OutputStream& stream, AVPacket* packet) {
    packet->stream_index = stream.streamIndex;
    // The replay buffer keeps every packet, also while the outputs are down.
    out.replay.Keep(stream.streamIndex, packet);
    // While an output is down, and after a reopen until a picture that needs no
    // earlier one, it drops packets: nothing is queued for a peer that is away.
    if (stream.video) ++out.stats->framesEncoded;
    bool anyTakes = false;
    for (const auto& target : out.targets) anyTakes = anyTakes || TargetTakes(*target, stream, packet);
    if (!anyTakes) return out.stats->DroppedByOutput(stream.video);
    if (stream.video) {
        // The video time base is 1/fps: the callback's milliseconds are frameIndex × 1000 / fps.
        if (TimeStampCallback callback = out.timeStampCallback.load())
            callback(static_cast<int32_t>(packet->pts),
                     packet->pts * 1000 * stream.encoder->time_base.num / stream.encoder->time_base.den);
    }
    bool written = true, anyWrote = false;
    for (const auto& target : out.targets) {
        if (!TargetTakes(*target, stream, packet)) continue;
        if (stream.video && target->awaitKeyframe) target->awaitKeyframe = false;
        if (!WritePacketTo(*target, stream, packet)) {
            written = false;
            continue;
        }
        anyWrote = true;
        if (stream.video) ++out.stats->outputs[target->index].framesWritten;
        CountOutputWrite(*out.stats, *target, packet->size);
    }
    // A frame no output wrote is lost to every one of them.
    if (!anyWrote) out.stats->DroppedByOutput(stream.video);
    return written;
}

bool EncodeAndWrite(OutputPart& out, OutputStream& stream, AVFrame* frame) {
    const bool forceKeyframe =
        frame && stream.video && (out.forceKeyframe || (out.keyframeInterval && frame->pts >= out.nextKeyframePts));
    if (forceKeyframe && out.keyframeInterval)
        out.nextKeyframePts = (frame->pts / out.keyframeInterval + 1) * out.keyframeInterval;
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
    bool delivered = true;
    for (;;) {
        const int received = avcodec_receive_packet(stream.encoder, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return delivered;
        if (received < 0) {
            Log("failed to encode!\n");
            return false;
        }
        // An output that failed takes nothing more; the others get every packet.
        delivered = DeliverPacket(out, stream, packet) && delivered;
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
            DeliverPacket(out, track, packet);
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
        DeliverPacket(out, stream, packet.get());
        av_packet_unref(packet.get());
    }
}

}  // namespace sorvane
