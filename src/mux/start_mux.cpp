#include "mux/start_mux.h"

#include <cstring>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/silence_fill.h"
#include "platform/clock.h"

namespace sorvane {
namespace {

// After Stop each video step waits this long first, so that a frame the sampler is
// still producing can arrive before the video stream is declared finished.
constexpr int kDrainVideoStepMs = 200;
// Lets the host see done before the thread's own exit.
constexpr int kAfterDoneMs = 10;

}  // namespace

void StartMux(RecorderState* recorder) {
    RecorderState& r = *recorder;
    CaptureThreads threads;
    AudioQueue* audioQueue = r.modeSpeakerOnly ? &r.speakerQueue : &r.micQueue;
    if (!threads.Start(r, false)) {
        Log("StartMux" SV_COLON "Failed to start the capture threads!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }

    PacketPtr videoPacket(av_packet_alloc());
    int32_t videoCounter = 0;
    FramePtr videoFrame(av_frame_alloc());
    AvBuffer<uint8_t> frameBuffer(
        static_cast<uint8_t*>(av_malloc(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, r.outWidth, r.outHeight, 1))));
    if (!videoPacket || !videoFrame || !frameBuffer) {
        Log("StartMux" SV_COLON "Failed to fill arrays!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    videoFrame->width = r.outWidth;
    videoFrame->height = r.outHeight;
    videoFrame->format = AV_PIX_FMT_YUV420P;
    (void)av_frame_get_buffer(videoFrame.get(), 32);
    if (av_image_fill_arrays(videoFrame->data, videoFrame->linesize, frameBuffer.get(), AV_PIX_FMT_YUV420P,
                             r.outWidth, r.outHeight, 1) < 0) {
        Log("StartMux" SV_COLON "Failed to fill arrays!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }

    PacketPtr audioPacket(av_packet_alloc());
    FramePtr audioFrame(av_frame_alloc());
    int32_t audioCounter = 0;
    if (audioFrame) {
        audioFrame->nb_samples = r.audioFrameSamples;
        av_channel_layout_copy(&audioFrame->ch_layout, &r.audioEncoder->ch_layout);
        audioFrame->format = r.audioEncoder->sample_fmt;
        audioFrame->sample_rate = r.audioEncoder->sample_rate;
    }
    if (!audioPacket || !audioFrame || av_frame_get_buffer(audioFrame.get(), 0) < 0) {
        Log("StartMux" SV_COLON "Failed to alloc buffer for frame!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    {
        int lineSize = 0;
        av_samples_get_buffer_size(&lineSize, 2, kAudioBlockSamples, r.audioEncoder->sample_fmt, 0);
        const int planes = av_sample_fmt_is_planar(r.audioEncoder->sample_fmt) ? 2 : 1;
        for (int p = 0; p < planes; ++p) std::memset(audioFrame->data[p], 0, lineSize);
    }

    if (r.modeNoAudio) r.audioPts = kStreamFinished;

    for (;;) {
        if (r.stopRequested && QueuedVideoBytes(r) < static_cast<size_t>(r.videoFrameBytes) &&
            QueuedSamples(*audioQueue) < r.audioFrameSamples) {
            Log("both video and audio fifo buf are empty!");
            break;
        }

        if (VideoStepIsNext(r)) {
            if (r.stopRequested) {
                SleepMs(kDrainVideoStepMs);
                if (QueuedVideoBytes(r) < static_cast<size_t>(r.videoFrameBytes)) {
                    Log("video write done!\n");
                    threads.Join();
                    if (r.modeNoAudio) break;
                    r.videoPts = kStreamFinished;
                    continue;
                }
            }
            {
                VideoQueue& q = r.videoQueue;
                std::unique_lock<std::mutex> lock(q.mutex);
                q.dataCond.wait(lock, [&] { return av_fifo_can_read(q.fifo) >= static_cast<size_t>(r.videoFrameBytes); });
                if (r.videoFrameBytes == 0) {
                    r.videoFrameBytes = VideoFrameBytesFor(r.outWidth, r.outHeight);
                    continue;
                }
                av_fifo_read(q.fifo, frameBuffer.get(), r.videoFrameBytes);
            }
            r.videoQueue.spaceCond.notify_one();
            videoFrame->pts = videoCounter++;
            if (!EncodeAndWrite(r, videoFrame.get(), videoPacket.get(), true)) {
                RecoverAfterFailure(r, audioQueue, threads);
                return;
            }
        } else {
            if (r.stopRequested && QueuedSamples(*audioQueue) < r.audioFrameSamples) {
                Log("audio write done!\n");
                r.audioPts = kStreamFinished;
                continue;
            }
            if (r.modeSpeakerOnly && !r.speakerStarted) FillSilence(r, *audioQueue, audioFrame.get());
            {
                std::unique_lock<std::mutex> lock(audioQueue->mutex);
                audioQueue->dataCond.wait(lock,
                                          [&] { return av_audio_fifo_size(audioQueue->fifo) >= r.audioFrameSamples; });
                if (r.audioFrameSamples == 0) {
                    r.audioFrameSamples = kAudioBlockSamples;
                    continue;
                }
                av_audio_fifo_read(audioQueue->fifo, reinterpret_cast<void**>(audioFrame->data), r.audioFrameSamples);
            }
            audioQueue->spaceCond.notify_one();
            // 64-bit: a 32-bit sample count runs out after about 13.5 hours of sound.
            audioFrame->pts = static_cast<int64_t>(audioCounter) * r.audioFrameSamples;
            ++audioCounter;
            if (!EncodeAndWrite(r, audioFrame.get(), audioPacket.get(), false)) {
                RecoverAfterFailure(r, audioQueue, threads);
                return;
            }
        }
    }

    threads.Join();
    JoinSampler(r);
    if (!r.FlushEncoders()) {
        Log("StartMux" SV_COLON "Failed to flush encoder!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    Log("write trailer...\n");
    av_write_trailer(r.output);
    videoFrame.reset();
    audioFrame.reset();
    frameBuffer.reset();
    videoPacket.reset();
    audioPacket.reset();
    r.EndRecording();
    SleepMs(kAfterDoneMs);
}

}  // namespace sorvane
