#include "mux/start_mux.h"

#include <cstring>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/silence_fill.h"
#include "platform/clock.h"
#include "video/video_queue.h"

namespace sorvane {
namespace {

// After Stop each video step waits this long first, so that a frame the sampler is
// still producing can arrive before the video stream is declared finished.
constexpr int kDrainVideoStepMs = 200;
// Lets the host see done before the thread's own exit.
constexpr int kAfterDoneMs = 10;

// What tells the two loops apart: the mixed one reads mixQueue in blocks of
// mixFrameSamples and owns the mixing thread as well; the messages differ.
struct LoopKind {
    bool mixed;
    const char* fillArraysFailed;
    const char* audioFrameFailed;
    const char* videoDone;
    const char* flushFailed;
};

constexpr LoopKind kSingleSource{false, "StartMux" SV_COLON "Failed to fill arrays!\n",
                                 "StartMux" SV_COLON "Failed to alloc buffer for frame!\n", "video write done!\n",
                                 "StartMux" SV_COLON "Failed to flush encoder!\n"};
constexpr LoopKind kMixed{true, "failed to fill arrays!\n", "failed to alloc buffer for aframe!\n",
                          "video wirte done!\n", "StartMux2" SV_COLON "Failed to flush encoder!\n"};

void RunMuxLoop(RecorderState& r, const LoopKind& kind) {
    AudioQueue* audioQueue = kind.mixed ? &r.mixQueue : r.modeSpeakerOnly ? &r.speakerQueue : &r.micQueue;
    // Samples per encoded audio frame, and the unit of the audio end tests.
    auto audioBlock = [&]() -> int32_t { return kind.mixed ? r.mixFrameSamples : r.audioFrameSamples.load(); };
    CaptureThreads threads;
    if (!threads.Start(r, kind.mixed)) {
        Log("%s", kind.mixed ? "StartMux2" SV_COLON "Failed to start the capture threads!\n"
                             : "StartMux" SV_COLON "Failed to start the capture threads!\n");
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }

    PacketPtr videoPacket(av_packet_alloc());
    FramePtr videoFrame(av_frame_alloc());
    AvBuffer<uint8_t> frameBuffer(
        static_cast<uint8_t*>(av_malloc(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, r.outWidth, r.outHeight, 1))));
    if (videoFrame) {
        videoFrame->width = r.outWidth;
        videoFrame->height = r.outHeight;
        videoFrame->format = AV_PIX_FMT_YUV420P;
        (void)av_frame_get_buffer(videoFrame.get(), 32);
    }
    if (!videoPacket || !videoFrame || !frameBuffer ||
        av_image_fill_arrays(videoFrame->data, videoFrame->linesize, frameBuffer.get(), AV_PIX_FMT_YUV420P,
                             r.outWidth, r.outHeight, 1) < 0) {
        Log("%s", kind.fillArraysFailed);
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }

    FramePtr audioFrame(av_frame_alloc());
    int32_t audioCounter = 0;
    if (audioFrame) {
        audioFrame->nb_samples = kAudioBlockSamples;
        av_channel_layout_copy(&audioFrame->ch_layout, &r.audioEncoder->ch_layout);
        audioFrame->format = r.audioEncoder->sample_fmt;
        audioFrame->sample_rate = r.audioEncoder->sample_rate;
    }
    if (!audioFrame || av_frame_get_buffer(audioFrame.get(), 0) < 0) {
        Log("%s", kind.audioFrameFailed);
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    PacketPtr audioPacket(av_packet_alloc());
    if (!audioPacket) {
        Log("%s", kind.audioFrameFailed);
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    // Silence, for the speaker-only fill until the first block is read over it.
    av_samples_set_silence(audioFrame->data, 0, audioFrame->nb_samples, audioFrame->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(audioFrame->format));

    if (r.modeNoAudio) r.audioPts = kStreamFinished;

    for (;;) {
        if (r.stopRequested && !VideoFrameQueued(r) &&
            QueuedSamples(*audioQueue) < audioBlock()) {
            Log("both video and audio fifo buf are empty!");
            break;
        }

        if (VideoStepIsNext(r)) {
            if (r.stopRequested) {
                SleepMs(kDrainVideoStepMs);
                if (!VideoFrameQueued(r)) {
                    Log("%s", kind.videoDone);
                    threads.Join();
                    if (r.modeNoAudio) break;
                    r.videoPts = kStreamFinished;
                    continue;
                }
            }
            if (TakeVideoFrame(r, videoFrame.get()) == VideoTake::Ended) {
                Log("%s", kind.videoDone);
                threads.Join();
                if (r.modeNoAudio) break;
                r.videoPts = kStreamFinished;
                continue;
            }
            if (!EncodeAndWrite(r, videoFrame.get(), videoPacket.get(), true)) {
                RecoverAfterFailure(r, audioQueue, threads);
                return;
            }
        } else {
            if (r.stopRequested && QueuedSamples(*audioQueue) < audioBlock()) {
                Log("audio write done!\n");
                r.audioPts = kStreamFinished;
                continue;
            }
            if (!kind.mixed && r.modeSpeakerOnly && !r.speakerStarted) FillSilence(r, *audioQueue, audioFrame.get());
            int32_t block;
            {
                std::unique_lock<std::mutex> lock(audioQueue->mutex);
                audioQueue->dataCond.wait(lock,
                                          [&] { return av_audio_fifo_size(audioQueue->fifo) >= r.audioFrameSamples; });
                if (r.audioFrameSamples == 0) {  // Stop's wake-up
                    r.audioFrameSamples = kAudioBlockSamples;
                    continue;
                }
                block = audioBlock();
                av_audio_fifo_read(audioQueue->fifo, reinterpret_cast<void**>(audioFrame->data), block);
            }
            audioQueue->spaceCond.notify_one();
            // 64-bit: a 32-bit sample count runs out after about 13.5 hours of sound.
            audioFrame->pts = static_cast<int64_t>(audioCounter) * block;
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
        Log("%s", kind.flushFailed);
        RecoverAfterFailure(r, audioQueue, threads);
        return;
    }
    Log("write trailer...\n");
    // The last writes happen here; a full disk must not pass for a finished file.
    if (av_write_trailer(r.output) < 0) Log("Error writing trailer\n");
    videoFrame.reset();
    audioFrame.reset();
    frameBuffer.reset();
    videoPacket.reset();
    audioPacket.reset();
    r.EndRecording();
    if (!kind.mixed) SleepMs(kAfterDoneMs);
}

}  // namespace

void StartMux(RecorderState* recorder) { RunMuxLoop(*recorder, kSingleSource); }

void StartMux2(RecorderState* recorder) { RunMuxLoop(*recorder, kMixed); }

}  // namespace sorvane
