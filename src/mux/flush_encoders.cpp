/*
 * Drains the encoders at the end of a recording and writes their last packets, with
 * VideoStepIsNext choosing the stream for each pass. An encoder is sent one null frame on its
 * first turn and is then read, a packet per turn, until it reports AVERROR_EOF.
 */
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"

namespace sorvane {

bool RecorderState::FlushEncoders() {
    audioPts = 0;
    videoPts = 0;
    int remaining = 2;
    // Every mode with a sound source drains the audio encoder, speaker-only included:
    // its last frames are still inside the encoder.
    if (modeNoAudio) {
        // Without sound the audio stream counts as finished from the start, so the end of the
        // video alone ends the loop.
        audioPts = kStreamFinished;
        remaining = 1;
    }
    bool videoSignalled = false, audioSignalled = false;
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        Log("failed to encode!\n");
        return false;
    }
    for (;;) {
        av_packet_unref(packet.get());
        const bool video = VideoStepIsNext(*this);
        AVCodecContext* encoder = video ? videoEncoder : audioEncoder;
        bool& signalled = video ? videoSignalled : audioSignalled;
        Log(video ? "flush video\n" : "flush audio\n");
        // The null frame may go in only once: an encoder already draining answers a second one
        // with AVERROR_EOF, which would be taken for a failure below.
        if (!signalled) {
            signalled = true;
            if (avcodec_send_frame(encoder, nullptr) < 0) {
                Log("failed to send frame for encoding!\n");
                return false;
            }
        }
        const int received = avcodec_receive_packet(encoder, packet.get());
        if (received < 0) {
            av_packet_unref(packet.get());
            if (received == AVERROR(EAGAIN)) continue;
            if (received != AVERROR_EOF) {
                Log("failed to encode!\n");
                return false;
            }
            Log(video ? "\nflush video encoder finished!\n" : "\nflush audio encoder finished!\n");
            if (--remaining == 0) return true;
            (video ? videoPts : audioPts) = kStreamFinished;
            continue;
        }
        if (!WriteEncodedPacket(*this, packet.get(), video)) return false;
        av_packet_unref(packet.get());
    }
}

}  // namespace sorvane
