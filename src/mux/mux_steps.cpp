#include "mux/mux_steps.h"

#include <system_error>

#include "audio/audio_mux.h"
#include "audio/mic_capture.h"
#include "audio/speaker_capture.h"
#include "core/log.h"

namespace sorvane {

bool NextStepIsVideo(const OutputStream& video, const OutputStream& audio, int audioBlock) {
    if (video.finished) return false;
    if (audio.finished) return true;
    return av_compare_ts(video.nextPts, video.encoder->time_base, audio.nextPts + audioBlock,
                         audio.encoder->time_base) <= 0;
}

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

bool EncodeAndWrite(RecorderState& r, OutputStream& stream, AVFrame* frame) {
    if (avcodec_send_frame(stream.encoder, frame) < 0) {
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
        if (!WriteEncodedPacket(r, packet, stream.video)) return false;
        av_packet_unref(packet);
    }
}

size_t QueuedVideoBytes(RecorderState& r) {
    std::lock_guard<std::mutex> lock(r.videoQueue.mutex);
    return r.videoQueue.fifo ? av_fifo_can_read(r.videoQueue.fifo) : 0;
}

int QueuedSamples(AudioQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.fifo ? av_audio_fifo_size(queue.fifo) : 0;
}

namespace {

// A producer's queue is closed once its thread has returned, whichever way it
// returned: a source that failed must not leave the mux thread waiting for sound.
template <void (*Body)(RecorderState*)>
std::thread StartProducer(RecorderState& r, AudioQueue& queue) {
    return std::thread([&r, &queue] {
        Body(&r);
        queue.Close();
    });
}

}  // namespace

bool CaptureThreads::Start(RecorderState& r, bool withMixer) {
    try {
        mic = StartProducer<MicCapture>(r, r.micQueue);
        speaker = StartProducer<SpeakerCapture>(r, r.speakerQueue);
        if (withMixer) mixer = StartProducer<AudioMux>(r, r.mixQueue);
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

void CloseAudioQueues(RecorderState& r) {
    for (AudioQueue* q : {&r.micQueue, &r.speakerQueue, &r.mixQueue}) q->Close();
}

namespace {

void DiscardQueued(AudioQueue& queue) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.fifo) av_audio_fifo_reset(queue.fifo);
    }
    queue.spaceCond.notify_all();
}

void DiscardAllAudio(RecorderState& r) {
    for (AudioQueue* q : {&r.micQueue, &r.speakerQueue, &r.mixQueue}) DiscardQueued(*q);
}

}  // namespace

void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads) {
    // The sampler's next write fails and it ends; the host's images are still kept.
    r.videoQueue.Close();
    // Stop sets stopRequested and then signals every queue's dataCond under its
    // mutex, so this wait cannot miss it. Each write of the audio producer wakes it
    // as well, so what they queue is thrown away as it comes instead of growing.
    AudioQueue& watched = audioQueue ? *audioQueue : r.micQueue;
    {
        std::unique_lock<std::mutex> lock(watched.mutex);
        for (;;) {
            if (watched.fifo) av_audio_fifo_reset(watched.fifo);
            if (r.stopRequested) break;
            watched.dataCond.wait(lock, [&] {
                return r.stopRequested || (watched.fifo && av_audio_fifo_size(watched.fifo) > 0);
            });
        }
    }
    DiscardAllAudio(r);
    threads.Join();
    CloseAudioQueues(r);
    DiscardAllAudio(r);
    JoinSampler(r);
    if (r.headerWritten) av_write_trailer(r.output);
    r.EndRecording();
}

}  // namespace sorvane
