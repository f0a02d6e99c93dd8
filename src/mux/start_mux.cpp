#include "mux/start_mux.h"

#include <chrono>
#include <thread>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/audio_take.h"
#include "mux/mux_steps.h"
#include "mux/silence_fill.h"
#include "video/output_format.h"
#include "video/video_queue.h"

namespace sorvane {
namespace {

// What tells the two loops apart: the mixed one reads mixQueue in blocks of
// mixFrameSamples and owns the mixing thread as well; the messages differ.
struct LoopKind {
    bool mixed;
    const char* fillArraysFailed;
    const char* audioFrameFailed;
    const char* videoDone;
    const char* flushFailed;
    const char* threadsFailed;
};

constexpr LoopKind kSingleSource{false,
                                 "StartMux" SV_COLON "Failed to fill arrays!\n",
                                 "StartMux" SV_COLON "Failed to alloc buffer for frame!\n",
                                 "video write done!\n",
                                 "StartMux" SV_COLON "Failed to flush encoder!\n",
                                 "StartMux" SV_COLON "Failed to start the capture threads!\n"};
constexpr LoopKind kMixed{true,
                          "failed to fill arrays!\n",
                          "failed to alloc buffer for aframe!\n",
                          "video wirte done!\n",
                          "StartMux2" SV_COLON "Failed to flush encoder!\n",
                          "StartMux2" SV_COLON "Failed to start the capture threads!\n"};

// The audio side of the loop: the block being filled and what is known of the end.
struct AudioState {
    AudioQueue* queue = nullptr;
    int32_t block = kAudioBlockSamples;  // samples per encoded frame
    int held = 0;                        // samples already in the frame, not yet sent
    bool drained = false;                // the queue is closed and empty
    bool late = false;                   // the last wait for a block ran out of patience
    bool shortLastFrame = false;         // the encoder takes a final frame under one block
};

bool AllocateAudioFrame(const RecorderState& r, OutputStream& audio) {
    audio.frame.reset(av_frame_alloc());
    audio.packet.reset(av_packet_alloc());
    if (!audio.frame || !audio.packet) return false;
    AVFrame* frame = audio.frame.get();
    frame->nb_samples = kAudioBlockSamples;
    av_channel_layout_copy(&frame->ch_layout, &r.audioEncoder->ch_layout);
    frame->format = r.audioEncoder->sample_fmt;
    frame->sample_rate = r.audioEncoder->sample_rate;
    if (av_frame_get_buffer(frame, 0) < 0) return false;
    // Silence, for the speaker-only fill until the first block is read over it.
    SilenceSamples(frame, 0, frame->nb_samples);
    return true;
}

// The samples of the picture: the audio track ends with the last frame's slot.
int64_t PictureEndSamples(const OutputStream& video, const OutputStream& audio) {
    return av_rescale_q(video.nextPts, video.encoder->time_base, audio.encoder->time_base);
}

enum class Step { Next, Failed };

// One audio step: fills the frame from the queue (after the picture's end, with
// silence up to it) and sends it once it holds a block, or the rest up to the
// picture's end.
Step AudioStep(RecorderState& r, const LoopKind& kind, OutputStream& video, OutputStream& audio, AudioState& a) {
    int want = a.block;
    if (video.finished) {
        const int64_t left = PictureEndSamples(video, audio) - audio.nextPts;
        if (left < want) want = left > 0 ? static_cast<int>(left) : 0;
    }
    AVFrame* frame = audio.frame.get();
    if (!a.drained && a.held < want) {
        if (!kind.mixed && r.modeSpeakerOnly && !r.speakerStarted) FillSilence(r, *a.queue, frame);
        // While the picture goes on, a wait longer than one frame interval means the
        // sound is late (a source that delivers in bursts, or stalls): the frames
        // already queued go ahead rather than fill the video queue and block the
        // sampler. The sound is taken first again as soon as it is there.
        const int patienceMs = video.finished ? -1 : 1000 / r.fps;
        int got = 0;
        const AudioTake take = TakeAudioSamples(*a.queue, frame, a.held, want - a.held, patienceMs, &got);
        a.late = take == AudioTake::Late;
        if (a.late) return Step::Next;
        if (take == AudioTake::Ended) a.drained = true;
        a.held += got;
    }
    if (a.held < want) {
        // The sound ended first: wait for the picture's end, then carry silence to it.
        if (!video.finished) return Step::Next;
        SilenceSamples(frame, a.held, want);
        a.held = want;
    }
    if (want == 0) {
        Log("audio write done!\n");
        audio.finished = true;
        return Step::Next;
    }
    frame->nb_samples = a.block;
    if (want < a.block) {
        // The last frame of the track.
        if (a.shortLastFrame) frame->nb_samples = want;
        else SilenceSamples(frame, want, a.block);
    }
    frame->pts = audio.nextPts;
    if (!EncodeAndWrite(r, audio, frame)) return Step::Failed;
    audio.nextPts += want;
    a.held = 0;
    // The encoder may keep a reference to the samples it was given.
    if (av_frame_make_writable(frame) < 0) return Step::Failed;
    if (want < a.block) {
        Log("audio write done!\n");
        audio.finished = true;
    }
    return Step::Next;
}

void RunMuxLoop(RecorderState& r, const LoopKind& kind) {
    AudioState a;
    a.queue = kind.mixed ? &r.mixQueue : r.modeSpeakerOnly ? &r.speakerQueue : &r.micQueue;
    a.block = kind.mixed ? r.mixFrameSamples : r.audioFrameSamples.load();
    a.shortLastFrame = r.audioEncoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    CaptureThreads threads;
    if (!r.headerWritten) {
        RecoverAfterFailure(r, a.queue, threads);
        return;
    }
    if (!threads.Start(r, kind.mixed)) {
        Log("%s", kind.threadsFailed);
        RecoverAfterFailure(r, a.queue, threads);
        return;
    }

    OutputStream video, audio;
    video.encoder = r.videoEncoder;
    video.streamIndex = r.videoStreamIndex;
    video.video = true;
    video.frame.reset(av_frame_alloc());
    video.packet.reset(av_packet_alloc());
    if (!video.frame || !video.packet || !PrepareVideoTakeFrame(r, video.frame.get())) {
        Log("%s", kind.fillArraysFailed);
        RecoverAfterFailure(r, a.queue, threads);
        return;
    }
    audio.encoder = r.audioEncoder;
    audio.streamIndex = r.audioStreamIndex;
    if (!AllocateAudioFrame(r, audio)) {
        Log("%s", kind.audioFrameFailed);
        RecoverAfterFailure(r, a.queue, threads);
        return;
    }
    audio.finished = r.modeNoAudio;

    while (!video.finished || !audio.finished) {
        // Once the sound has ended, the picture goes on to its end before the
        // silence that carries the sound up to it.
        const bool videoStep =
            !video.finished &&
            (a.drained || NextStepIsVideo(video, audio, a.block) ||
             (a.late && VideoFrameQueued(r) && !AudioReady(*a.queue, a.block - a.held)));
        if (videoStep) {
            AVFrame* frame = video.frame.get();
            if (av_frame_make_writable(frame) < 0) {
                Log("%s", kind.fillArraysFailed);
                RecoverAfterFailure(r, a.queue, threads);
                return;
            }
            if (TakeVideoFrame(r, frame) == VideoTake::Ended) {
                Log("%s", kind.videoDone);
                video.finished = true;
                if (r.modeNoAudio) break;
                continue;
            }
            video.nextPts = frame->pts + 1;
            if (!EncodeAndWrite(r, video, frame)) {
                RecoverAfterFailure(r, a.queue, threads);
                return;
            }
        } else if (AudioStep(r, kind, video, audio, a) == Step::Failed) {
            RecoverAfterFailure(r, a.queue, threads);
            return;
        }
    }
    if (!r.modeNoAudio) Log("both video and audio fifo buf are empty!");

    threads.Join();
    JoinSampler(r);
    if (!r.FlushEncoders()) {
        Log("%s", kind.flushFailed);
        RecoverAfterFailure(r, a.queue, threads);
        return;
    }
    Log("write trailer...\n");
    // The last writes happen here; a full disk must not pass for a finished file.
    if (av_write_trailer(r.output) < 0) {
        Log("Error writing trailer\n");
    } else if (const int64_t hold = ReceiverHoldMicroseconds(r.outputPath)) {
        // What the receiver holds cannot be seen from here; its latency bounds it.
        std::this_thread::sleep_for(std::chrono::microseconds(hold));
    }
    video = OutputStream{};
    audio = OutputStream{};
    r.EndRecording();
}

}  // namespace

void StartMux(RecorderState* recorder) { RunMuxLoop(*recorder, kSingleSource); }

void StartMux2(RecorderState* recorder) { RunMuxLoop(*recorder, kMixed); }

}  // namespace sorvane
