// SendAudio: the host's own sound. Checks and copies the samples on the host's
// thread and hands them to the inbox of the recording's host sound source
// (audio/host_sound_source.h); never waits for the recording.
#include <atomic>
#include <cmath>
#include <utility>

#include "api/recording.h"
#include "audio/host_sound_source.h"
#include "core/clock.h"
#include "core/log.h"
#include "record/recorder_state.h"
#include "sorvane.h"

using namespace sorvane;

namespace {

// Once per recording each, like the other misuse messages; cleared by Init.
struct SendAudioNotes {
    std::atomic<bool> nullSamples{false}, badFrames{false}, badChannels{false}, badRate{false}, notFinite{false},
        notPrepared{false}, afterStop{false}, notTaken{false}, dropped{false};
};
SendAudioNotes gSaid;

void SayOnce(std::atomic<bool>& said, const char* format, long long value = 0) {
    if (!said.exchange(true)) Log(format, value);
}

bool ValidArguments(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate) {
    if (frames < 0) {
        SayOnce(gSaid.badFrames, "SendAudio: frames must not be negative, not %lld\n", frames);
        return false;
    }
    if (!samples && frames > 0) {
        SayOnce(gSaid.nullSamples, "SendAudio: samples is null\n");
        return false;
    }
    if (channels < 1 || channels > kHostMaxChannels) {
        SayOnce(gSaid.badChannels, "SendAudio: channels must be between 1 and 8, not %lld\n", channels);
        return false;
    }
    if (sampleRate < kHostMinRate || sampleRate > kHostMaxRate) {
        SayOnce(gSaid.badRate, "SendAudio: sampleRate must be between 8000 and 192000 Hz, not %lld\n", sampleRate);
        return false;
    }
    const int64_t count = static_cast<int64_t>(frames) * channels;
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) {
            SayOnce(gSaid.notFinite, "SendAudio: sample %lld is not a finite number; the block is refused\n", i);
            return false;
        }
    }
    return true;
}

// The host's samples as the inbox keeps them: mono doubled to stereo, so that it is
// heard at its level on both sides.
HostSoundBlock CopyBlock(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate) {
    HostSoundBlock block;
    block.channels = channels == 1 ? 2 : channels;
    block.rate = sampleRate;
    block.arrivedUs = NowUs();
    if (channels == 1) {
        block.samples.resize(static_cast<size_t>(frames) * 2);
        for (int32_t i = 0; i < frames; ++i) block.samples[2 * i] = block.samples[2 * i + 1] = samples[i];
    } else {
        block.samples.assign(samples, samples + static_cast<size_t>(frames) * channels);
    }
    return block;
}

}  // namespace

void sorvane::ResetSendAudioNotes() {
    for (std::atomic<bool>* note : {&gSaid.nullSamples, &gSaid.badFrames, &gSaid.badChannels, &gSaid.badRate,
                                    &gSaid.notFinite, &gSaid.notPrepared, &gSaid.afterStop, &gSaid.notTaken,
                                    &gSaid.dropped})
        *note = false;
}

extern "C" SORVANE_API bool SendAudio(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate) {
    if (!ValidArguments(samples, frames, channels, sampleRate)) return false;
    RecorderState& r = gRecorder;
    HostSoundInbox& inbox = HostSound();
    // Without a recording to take it, a valid call declares the host's sound for the
    // next one; one without samples does only that, and is no misuse.
    const bool noRecording = r.life.stopRequested || (!r.life.started && !r.life.prepared);
    if (noRecording && frames == 0) {
        inbox.Declare();
        return true;
    }
    if (r.life.stopRequested) {
        inbox.Declare();
        SayOnce(gSaid.afterStop,
                "SendAudio: the recording was stopped; the sound is not recorded (the next recording mixes the "
                "host's sound)\n");
        return false;
    }
    if (!r.life.started && !r.life.prepared) {
        inbox.Declare();
        SayOnce(gSaid.notPrepared,
                "SendAudio: no recording is prepared; the sound is not recorded (the next recording mixes the "
                "host's sound)\n");
        return false;
    }
    // While paused nothing enters the file; an empty block only says the format.
    if (r.life.timeline.Paused() || frames == 0) return true;
    bool dropped = false;
    if (inbox.Push(CopyBlock(samples, frames, channels, sampleRate), &dropped) == HostSoundInbox::Pushed::NotTaken) {
        SayOnce(gSaid.notTaken,
                "SendAudio: this recording was prepared without the host's sound; call SendAudio once before Init "
                "to record it\n");
        return false;
    }
    if (dropped)
        SayOnce(gSaid.dropped, "SendAudio: more than %lld s of sound is waiting to be recorded; the oldest is dropped\n",
                kHostMaxPendingUs / 1000000);
    return true;
}
