#include "mux/mux_steps.h"

#include <system_error>
#include <utility>

#include "audio/audio_mux.h"
#include "audio/mic_capture.h"
#include "audio/speaker_capture.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/write_failure.h"

namespace sorvane {

namespace {

// A producer's queue is closed once its thread has returned, whichever way it
// returned: a source that failed must not leave the mux thread waiting for sound.
template <void (*Body)(SoundSources&, const Lifecycle&, const AVCodecContext&)>
std::thread StartProducer(RecorderState& r, AudioQueue& queue) {
    return std::thread([&r, &queue] {
        Body(r.sound, r.life, *r.out.audio.encoder);
        queue.Close();
    });
}

}  // namespace

bool CaptureThreads::Start(RecorderState& r, bool withMixer) {
    try {
        mic = StartProducer<MicCapture>(r, r.sound.micQueue);
        speaker = StartProducer<SpeakerCapture>(r, r.sound.speakerQueue);
        if (withMixer) mixer = StartProducer<AudioMux>(r, r.sound.mixQueue);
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
    if (r.video.samplerThread.joinable()) r.video.samplerThread.join();
}

void CloseAudioQueues(RecorderState& r) {
    for (AudioQueue* q : {&r.sound.micQueue, &r.sound.speakerQueue, &r.sound.mixQueue}) q->Close();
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
    for (AudioQueue* q : {&r.sound.micQueue, &r.sound.speakerQueue, &r.sound.mixQueue}) DiscardQueued(*q);
}

}  // namespace

void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads, bool soundStuck) {
    // Kept when a more precise reason (the header's error) came first.
    r.life.NoteFailure(r.out.writeError < 0 ? WriteFailureStatus(r.out.writeError, r.out.outputPath)
                                            : RecordingStatus::Failed);
    // The sampler's next write fails and it ends; the host's images are still kept.
    r.video.videoQueue.Close();
    if (soundStuck) {
        JoinSampler(r);
        r.out.muxerBusy = true;  // for good: the output is being finished
        if (r.life.headerWritten && r.out.connected) {
            WatchedOperation writing(r.out.watch, kOutputWriteBoundUs);
            av_write_trailer(r.out.output);
        }
        EndWithStuckSource(r, threads);
        return;
    }
    // Stop sets stopRequested and then signals every queue's dataCond under its
    // mutex, so this wait cannot miss it. Each write of the audio producer wakes it
    // as well, so what they queue is thrown away as it comes instead of growing.
    AudioQueue& watched = audioQueue ? *audioQueue : r.sound.micQueue;
    {
        std::unique_lock<std::mutex> lock(watched.mutex);
        for (;;) {
            if (watched.fifo) av_audio_fifo_reset(watched.fifo);
            if (r.life.stopRequested) break;
            watched.dataCond.wait(lock, [&] {
                return r.life.stopRequested || (watched.fifo && av_audio_fifo_size(watched.fifo) > 0);
            });
        }
    }
    DiscardAllAudio(r);
    threads.Join();
    CloseAudioQueues(r);
    DiscardAllAudio(r);
    JoinSampler(r);
    r.out.muxerBusy = true;  // for good: the output is being finished
    // A network output that went away has no connection left to end.
    if (r.life.headerWritten && r.out.connected) {
        WatchedOperation writing(r.out.watch, kOutputWriteBoundUs);
        av_write_trailer(r.out.output);
    }
    r.EndRecording();
}

void EndWithStuckSource(RecorderState& r, CaptureThreads& threads) {
    // The capture threads read the audio encoder's parameters: it goes last.
    AVCodecContext* audioEncoder = std::exchange(r.out.audio.encoder, nullptr);
    r.out.Release();
    r.video.Release();
    r.MarkDone();
    threads.Join();
    avcodec_free_context(&audioEncoder);
    r.sound.Release();
    r.ResetAfterRecording();
}

}  // namespace sorvane
