#include "api/recording.h"
#include "audio/audio_mux.h"
#include "audio/mic_capture.h"
#include "audio/speaker_capture.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "video/video_output.h"

using namespace sorvane;

namespace {

bool CreateAudioQueue(AudioQueue& queue, const RecorderState& r) {
    queue.fifo = av_audio_fifo_alloc(r.audioEncoder->sample_fmt, 2, r.audioFrameSamples * r.fps);
    if (!queue.fifo) {
        Log("Could not allocate fifo\n");
        return false;
    }
    return true;
}

bool CreateVideoQueue(RecorderState& r) {
    // Room for one second of frames; the sampler waits when it is full.
    const size_t bytes = static_cast<size_t>(r.fps) * static_cast<size_t>(r.videoFrameBytes);
    r.videoQueue.fifo = av_fifo_alloc2(bytes, 1, 0);
    if (!r.videoQueue.fifo) {
        Log("Could not allocate fifo\n");
        return false;
    }
    return true;
}

// Runs the mode's open steps and creates its queues; sets the mode's flag.
bool PrepareMode(RecorderState& r) {
    const bool mic = !r.micName.empty();
    if (mic && r.recordSpeaker) {
        Log("Record: Video / Audio(Microphone + Speaker)\n");
        if (!OpenVideoEncoderAndOutput() || !OpenMicrophoneDevice() || !OpenSpeakerDevice() || !InitMixFilter())
            return false;
        if (!CreateVideoQueue(r) || !CreateAudioQueue(r.micQueue, r) || !CreateAudioQueue(r.speakerQueue, r) ||
            !CreateAudioQueue(r.mixQueue, r))
            return false;
        r.modeMicAndSpeaker = true;
    } else if (mic) {
        Log("Record: Video / Audio(Microphone)\n");
        if (!OpenVideoEncoderAndOutput() || !OpenMicrophoneDevice()) return false;
        if (!CreateVideoQueue(r) || !CreateAudioQueue(r.micQueue, r)) return false;
        r.modeMicOnly = true;
    } else if (r.recordSpeaker) {
        Log("Record: Video / Audio(speaker)\n");
        if (!OpenVideoEncoderAndOutput() || !OpenSpeakerDevice()) return false;
        if (!CreateVideoQueue(r) || !CreateAudioQueue(r.speakerQueue, r)) return false;
        r.modeSpeakerOnly = true;
    } else {
        Log("Record: No Audio\n");
        if (!OpenVideoEncoderAndOutput()) return false;
        // The output carries an audio stream in every mode, so this one has its queue too.
        if (!CreateVideoQueue(r) || !CreateAudioQueue(r.micQueue, r)) return false;
        r.modeNoAudio = true;
    }
    return true;
}

}  // namespace

extern "C" SORVANE_API bool Init(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                                 int32_t flag, int32_t fps, const char* micName, bool speaker) {
    RecorderState& r = gRecorder;
    if (r.started) {
        Log("Init: a recording is still running; call Stop and wait for IsDone first\n");
        return false;
    }
    // Whatever an earlier Init left (failed, or prepared and never started) goes first.
    r.ReleaseRecorder();
    r.prepared = false;
    // A Stop that raced the end of the last recording must not leak into this one.
    r.stopRequested = false;
    r.speakerStarted = false;
    r.audioFrameSamples = kAudioBlockSamples;
    r.modeMicAndSpeaker = r.modeMicOnly = r.modeSpeakerOnly = r.modeNoAudio = false;

    if (!ApplyInitParameters(outputPath, width, height, bytesPerPixel, flag, fps, micName, speaker)) return false;
    if (!PrepareMode(r)) {
        r.modeMicAndSpeaker = r.modeMicOnly = r.modeSpeakerOnly = r.modeNoAudio = false;
        return false;
    }
    if (!(r.output->oformat->flags & AVFMT_NOFILE)) {
        if (avio_open(&r.output->pb, r.outputPath.c_str(), AVIO_FLAG_WRITE) < 0) {
            Log("Could not open output '%s'.\n", r.outputPath.c_str());
            return false;
        }
    }
    r.prepared = true;
    return true;
}
