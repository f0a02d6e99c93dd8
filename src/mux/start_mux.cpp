#include "mux/start_mux.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/ffmpeg.h"
#include "core/log.h"
#include "mux/mux_steps.h"
#include "mux/output_reconnect.h"
#include "output/encode_write.h"
#include "output/output_format.h"
#include "output/split_files.h"
#include "output/output_stats.h"
#include "output/write_failure.h"
#include "video/video_queue.h"

namespace sorvane {
namespace {

// The loop's messages, which say whether the sound is a mix.
struct MuxTexts {
    const char* fillArraysFailed;
    const char* audioFrameFailed;
    const char* videoDone;
    const char* flushFailed;
    const char* threadsFailed;
};

constexpr MuxTexts kSingleSource{"StartMux" SV_COLON "Failed to fill arrays!\n",
                                 "StartMux" SV_COLON "Failed to alloc buffer for frame!\n",
                                 "video write done!\n",
                                 "StartMux" SV_COLON "Failed to flush encoder!\n",
                                 "StartMux" SV_COLON "Failed to start the capture threads!\n"};
constexpr MuxTexts kMixed{"failed to fill arrays!\n",
                          "failed to alloc buffer for aframe!\n",
                          "video wirte done!\n",
                          "StartMux2" SV_COLON "Failed to flush encoder!\n",
                          "StartMux2" SV_COLON "Failed to start the capture threads!\n"};

// The audio side of the loop: the block being filled and what is known of the end.
struct AudioState {
    AudioBus* bus = nullptr;
    // With a track per source: each track's working frame, in lane order; empty without.
    std::vector<AVFrame*> trackFrames;
    int32_t block = kAudioBlockSamples;  // samples per encoded frame
    int held = 0;                        // samples already in the frame, not yet sent
    bool drained = false;                // the queue is closed and empty
    bool late = false;                   // the last wait for a block ran out of patience
    bool shortLastFrame = false;         // the encoder takes a final frame under one block
    // After Stop the sound must end by this time (av_gettime_relative); 0 before Stop.
    int64_t endByUs = 0;
    bool stuck = false;  // it did not: its source hangs (a sound server that stopped answering)
};

// After Stop, how long the sound may take to end: its sources wait half a second for
// what was captured before Stop, and their reads are bounded after Stop where the
// input allows it. A source stuck past this no longer holds the recording's end.
constexpr int64_t kSoundEndAfterStopUs = 4000000;

bool AllocateAudioFrame(OutputStream& audio) {
    audio.frame.reset(av_frame_alloc());
    audio.packet.reset(av_packet_alloc());
    if (!audio.frame || !audio.packet) return false;
    AVFrame* frame = audio.frame.get();
    frame->nb_samples = kAudioBlockSamples;
    av_channel_layout_copy(&frame->ch_layout, &audio.encoder->ch_layout);
    frame->format = audio.encoder->sample_fmt;
    frame->sample_rate = audio.encoder->sample_rate;
    return av_frame_get_buffer(frame, 0) >= 0;
}


// The samples of the picture: the audio track ends with the last frame's slot.
int64_t PictureEndSamples(const OutputStream& video, const OutputStream& audio) {
    return av_rescale_q(video.nextPts, video.encoder->time_base, audio.encoder->time_base);
}

enum class Step { Next, Failed };

// One audio step: fills the frame from the bus (after the picture's end, with
// silence up to it) and sends it once it holds a block, or the rest up to the
// picture's end.
Step AudioStep(RecorderState& r, OutputStream& video, OutputStream& audio, AudioState& a) {
    int want = a.block;
    if (video.finished) {
        const int64_t left = PictureEndSamples(video, audio) - audio.nextPts;
        if (left < want) want = left > 0 ? static_cast<int>(left) : 0;
    }
    AVFrame* frame = audio.frame.get();
    if (!a.drained && a.held < want) {
        // While the picture goes on, a wait longer than one frame interval means the
        // sound is late (a source that delivers in bursts, or stalls): the frames
        // already queued go ahead rather than fill the video queue and block the
        // sampler. The sound is taken first again as soon as it is there.
        int patienceMs = video.finished ? -1 : 1000 / r.video.fps;
        if (video.finished && a.endByUs) {
            const int64_t leftUs = a.endByUs - av_gettime_relative();
            patienceMs = leftUs > 0 ? static_cast<int>((leftUs + 999) / 1000) : 0;
        }
        int got = 0;
        const AudioBus::Take take = a.bus->TakeMixed(frame, a.held, want - a.held, patienceMs, &got,
                                                     a.trackFrames.empty() ? nullptr : a.trackFrames.data());
        a.late = take == AudioBus::Take::Late;
        if (a.late && a.endByUs && (video.finished || av_gettime_relative() >= a.endByUs)) {
            // Its source hangs: the track ends here, carried to the picture's end with silence.
            Log("Sound did not end after Stop; its source does not answer\n");
            a.stuck = a.drained = true;
            a.late = false;
        } else if (a.late) {
            return Step::Next;
        }
        if (take == AudioBus::Take::Ended) a.drained = true;
        a.held += got;
    }
    if (a.held < want) {
        // The sound ended first: wait for the picture's end, then carry silence to it.
        if (!video.finished) return Step::Next;
        AudioBus::Silence(frame, a.held, want);
        for (AVFrame* t : a.trackFrames) AudioBus::Silence(t, a.held, want);
        a.held = want;
    }
    if (want == 0) {
        Log("audio write done!\n");
        audio.finished = true;
        return Step::Next;
    }
    // The mix, then each source's own track with the same stretch.
    bool written = true;
    for (size_t i = 0; i <= a.trackFrames.size(); ++i) {
        AVFrame* f = i == 0 ? frame : a.trackFrames[i - 1];
        OutputStream& stream = i == 0 ? audio : r.out.tracks[i - 1];
        f->nb_samples = a.block;
        if (want < a.block) {
            // The last frame of the track.
            if (a.shortLastFrame) f->nb_samples = want;
            else AudioBus::Silence(f, want, a.block);
        }
        f->pts = audio.nextPts;
        // The block is spent even when its packet could not be written: a network
        // output that comes back carries on after it.
        written = EncodeAndWrite(r.out, stream, f) && written;
        // The encoder may keep a reference to the samples it was given.
        if (av_frame_make_writable(f) < 0) written = false;
    }
    audio.nextPts += want;
    for (OutputStream& track : r.out.tracks) track.nextPts = audio.nextPts;
    a.held = 0;
    if (!written) return Step::Failed;
    if (want < a.block) {
        Log("audio write done!\n");
        audio.finished = true;
    }
    return Step::Next;
}

}  // namespace

void StartMux(RecorderState* recorder) {
    RecorderState& r = *recorder;
    const MuxTexts& kind = r.sound.Mixed() ? kMixed : kSingleSource;
    AudioState a;
    a.bus = &r.sound.bus;
    a.block = kAudioBlockSamples;
    a.shortLastFrame = r.out.audio.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    r.out.video.nextPts = r.out.audio.nextPts = 0;
    r.out.video.finished = false;
    CaptureThreads threads;
    if (!r.life.headerWritten) {
        RecoverAfterFailure(r, threads);
        return;
    }
    if (!threads.Start(r)) {
        Log("%s", kind.threadsFailed);
        RecoverAfterFailure(r, threads);
        return;
    }

    OutputStream& video = r.out.video;
    OutputStream& audio = r.out.audio;
    video.frame.reset(av_frame_alloc());
    video.packet.reset(av_packet_alloc());
    if (!video.frame || !video.packet || !PrepareVideoTakeFrame(r.video, video.frame.get())) {
        Log("%s", kind.fillArraysFailed);
        RecoverAfterFailure(r, threads);
        return;
    }
    bool framesMade = AllocateAudioFrame(audio);
    for (OutputStream& track : r.out.tracks) {
        framesMade = framesMade && AllocateAudioFrame(track);
        if (framesMade) a.trackFrames.push_back(track.frame.get());
    }
    if (!framesMade) {
        Log("%s", kind.audioFrameFailed);
        RecoverAfterFailure(r, threads);
        return;
    }
    // Without a source the bus gives silence as long as the picture: readers take a
    // stream without packets for one of unknown length (a TS of such a recording read
    // as lasting 0 s). An empty track takes no part: the picture's end ends the loop.
    const bool noAudio = r.sound.sources.empty();
    audio.finished = noAudio && !r.out.silentTrack;
    // One reconnect per output: each is lost, tried again and given up on its own.
    std::vector<OutputReconnect> reconnects;
    for (auto& target : r.out.targets) reconnects.emplace_back(r.out, *target);
    // After a failed step: true when the loop goes on, with the outputs that failed
    // down for a while or given up, and at least one output left.
    const auto goesOn = [&] {
        bool outputFailed = false;
        for (OutputReconnect& reconnect : reconnects) {
            OutputTarget& target = reconnect.Target();
            if (target.ended || target.writeError == 0) continue;
            outputFailed = true;
            if (reconnect.Failed(r.life.Stopping()) == OutputReconnect::State::Gone) EndOutput(r, target);
        }
        // Else an encoder failed: nothing more can be made.
        if (outputFailed && r.out.AnyTargetLeft()) return true;
        RecoverAfterFailure(r, threads, a.stuck);
        return false;
    };
    // Gives up the outputs still down (at the end, or past their time for trying);
    // false when none is left.
    const auto pollDown = [&](bool stopping) {
        for (OutputReconnect& reconnect : reconnects)
            if (reconnect.Down() && reconnect.Poll(stopping) == OutputReconnect::State::Gone)
                EndOutput(r, reconnect.Target());
        return r.out.AnyTargetLeft();
    };

    // The headers went out: the bit rate is measured from here.
    for (const auto& target : r.out.targets) CountOutputWrite(*r.out.stats, *target, 0);
    while (!video.finished || !audio.finished) {
        if (!a.endByUs && r.life.Stopping()) a.endByUs = av_gettime_relative() + kSoundEndAfterStopUs;
        if (!pollDown(r.life.Stopping())) {
            RecoverAfterFailure(r, threads, a.stuck);
            return;
        }
        // Once the sound has ended, the picture goes on to its end before the
        // silence that carries the sound up to it.
        const bool videoStep =
            !video.finished &&
            (a.drained || NextStepIsVideo(video, audio, a.block) ||
             (a.late && VideoFrameQueued(r.video) && !a.bus->Ready(a.block - a.held)));
        if (videoStep) {
            AVFrame* frame = video.frame.get();
            if (av_frame_make_writable(frame) < 0) {
                Log("%s", kind.fillArraysFailed);
                RecoverAfterFailure(r, threads, a.stuck);
                return;
            }
            if (TakeVideoFrame(r.video, frame) == VideoTake::Ended) {
                Log("%s", kind.videoDone);
                video.finished = true;
                continue;
            }
            video.nextPts = frame->pts + 1;
            // Split files cut here: this frame starts the next part, as a keyframe.
            if (!PrepareSplitCuts(r.out, frame->pts) && !goesOn()) return;
            if (!EncodeAndWrite(r.out, video, frame) && !goesOn()) return;
        } else if (AudioStep(r, video, audio, a) == Step::Failed && !goesOn()) {
            return;
        }
    }
    // The sources ended while an output was away: the recording did not reach it.
    if (!pollDown(true)) {
        RecoverAfterFailure(r, threads, a.stuck);
        return;
    }
    if (!noAudio) Log("both video and audio fifo buf are empty!");

    if (!a.stuck) {
        threads.Join();
        if (r.sound.Mixed()) {
            Log("Spkfifo or Afifo is empty!");
            Log("stop audio muxing\n");
        }
    }
    JoinSampler(r);
    const bool flushed = FlushEncoders(r.out, !(noAudio && !r.out.silentTrack));
    // An output that failed in the flush is given up: the recording is ending.
    for (auto& target : r.out.targets)
        if (target->writeError < 0) EndOutput(r, *target);
    if (!flushed || !r.out.AnyTargetLeft()) {
        Log("%s", kind.flushFailed);
        RecoverAfterFailure(r, threads, a.stuck);
        return;
    }
    Log("write trailer...\n");
    // The last writes happen here; a full disk must not pass for a finished file.
    FinishOutputs(r);
    int64_t hold = 0;
    for (const auto& target : r.out.targets)
        if (target->connected && !target->ended) hold = std::max(hold, ReceiverHoldMicroseconds(target->path));
    // What a receiver holds cannot be seen from here; its latency bounds it.
    if (hold) std::this_thread::sleep_for(std::chrono::microseconds(hold));
    if (a.stuck) {
        EndWithStuckSource(r, threads);
        return;
    }
    r.EndRecording();
}

}  // namespace sorvane
