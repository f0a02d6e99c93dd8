#include "mux/mux_steps.h"

#include <system_error>

#include "audio/audio_mux.h"
#include "audio/mic_capture.h"
#include "audio/speaker_capture.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "platform/clock.h"
#include "video/video_queue.h"

namespace sorvane {

bool VideoStepIsNext(const RecorderState& r) {
    const bool videoDone = r.videoPts == kStreamFinished;
    const bool audioDone = r.audioPts == kStreamFinished;
    if (videoDone || audioDone) return !videoDone || audioDone;
    const AVRational videoBase = r.output->streams[r.videoStreamIndex]->time_base;
    const AVRational audioBase = r.output->streams[r.audioStreamIndex]->time_base;
    return av_compare_ts(r.videoPts, videoBase, r.audioPts, audioBase) <= 0;
}

bool WriteEncodedPacket(RecorderState& r, AVPacket* packet, bool video) {
    AVCodecContext* encoder = video ? r.videoEncoder : r.audioEncoder;
    const int index = video ? r.videoStreamIndex : r.audioStreamIndex;
    packet->stream_index = index;
    if (video) {
        if (TimeStampCallback callback = r.timeStampCallback.load())
            callback(static_cast<int32_t>(packet->pts), packet->pts * 1000 / r.fps);
    }
    av_packet_rescale_ts(packet, encoder->time_base, r.output->streams[index]->time_base);
    (video ? r.videoPts : r.audioPts) = packet->pts;
    if (av_interleaved_write_frame(r.output, packet) < 0) {
        Log("Error muxing packet\n");
        return false;
    }
    return true;
}

bool EncodeAndWrite(RecorderState& r, AVFrame* frame, AVPacket* packet, bool video) {
    AVCodecContext* encoder = video ? r.videoEncoder : r.audioEncoder;
    if (avcodec_send_frame(encoder, frame) < 0) {
        Log("failed to send frame for encoding!\n");
        return false;
    }
    for (;;) {
        const int received = avcodec_receive_packet(encoder, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) {
            Log("failed to encode!\n");
            return false;
        }
        if (!WriteEncodedPacket(r, packet, video)) return false;
        av_packet_unref(packet);
    }
}

size_t QueuedVideoBytes(RecorderState& r) {
    std::lock_guard<std::mutex> lock(r.videoQueue.mutex);
    return r.videoQueue.fifo ? av_fifo_can_read(r.videoQueue.fifo) : 0;
}

int QueuedSamples(AudioQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return av_audio_fifo_size(queue.fifo);
}

bool CaptureThreads::Start(RecorderState& r, bool withMixer) {
    try {
        mic = std::thread(MicCapture, &r);
        speaker = std::thread(SpeakerCapture, &r);
        if (withMixer) mixer = std::thread(AudioMux, &r);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CaptureThreads::Join() {
    if (mic.joinable()) mic.join();
    if (speaker.joinable()) speaker.join();
    if (mixer.joinable()) mixer.join();
}

void JoinSampler(RecorderState& r) {
    if (r.samplerThread.joinable()) r.samplerThread.join();
}

namespace {

void DiscardQueued(RecorderState& r, AudioQueue* audioQueue) {
    DiscardVideoFrames(r);
    if (audioQueue) {
        std::lock_guard<std::mutex> lock(audioQueue->mutex);
        if (audioQueue->fifo) av_audio_fifo_reset(audioQueue->fifo);
    }
}

}  // namespace

void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads) {
    // How often the discarding loop looks at the queues: well inside the time the
    // sampler needs to fill the video queue (fps frames, one second).
    constexpr int kDiscardPollMs = 10;
    while (!(r.stopRequested && r.samplerEnded.load(std::memory_order_acquire))) {
        DiscardQueued(r, audioQueue);
        SleepMs(kDiscardPollMs);
    }
    threads.Join();
    DiscardQueued(r, audioQueue);
    JoinSampler(r);
    av_write_trailer(r.output);
    r.EndRecording();
}

}  // namespace sorvane
