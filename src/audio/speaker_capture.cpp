#include "audio/speaker_capture.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/audio_encoder.h"
#include "audio/reconnecting_source.h"
#include "sync/synced_writer.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "audio/sound_sources.h"
#include "core/lifecycle.h"
#include "core/clock.h"
#include "platform/com.h"
#include "platform/loopback.h"
#include "sync/recording_clock.h"

namespace sorvane {
namespace {

// 10 ms at 48 kHz: the usual device period, the size the blocks start at.
constexpr int kInitialBlockFrames = 480;
// How long the thread waits for a packet before it looks at the stream anyway: a
// running stream announces one every 10 ms, so this passes only when it stalled
// or went away, and it bounds how late Stop and the first image are seen.
constexpr int kEventWaitMs = 20;

// The loopback objects of the record, on the default output as it is now, started.
// Quiet: the caller reports. The record's objects are replaced only on success.
HResult ReconnectLoopback(SoundSources& s, const AVCodecContext& encoder) {
    AudioDeviceEnumerator* enumerator = nullptr;
    AudioEndpoint* endpoint = nullptr;
    AudioClient* client = nullptr;
    AudioCaptureClient* capture = nullptr;
    MixFormat* format = nullptr;
    HResult hr = CreateDeviceEnumerator(&enumerator);
    if (hr >= 0) hr = enumerator->GetDefaultAudioEndpoint(&endpoint);
    if (hr >= 0) hr = endpoint->Activate(&client);
    if (hr >= 0) hr = client->GetMixFormat(&format);
    SwrContext* resampler = nullptr;
    if (hr >= 0) {
        resampler = CreateSpeakerResampler(*format, encoder);
        if (!resampler || swr_init(resampler) < 0) hr = kErrFail;
    }
    if (hr >= 0) hr = client->Initialize(kStreamFlagsLoopbackEvent, format);
    if (hr >= 0) hr = client->SetEventHandle(s.samplesReadyEvent.load());
    if (hr >= 0) hr = client->GetService(&capture);
    if (hr >= 0) hr = client->Start();
    if (hr < 0) {
        swr_free(&resampler);
        if (format) FreeMixFormat(format);
        ReleaseInterface(capture);
        ReleaseInterface(client);
        ReleaseInterface(endpoint);
        ReleaseInterface(enumerator);
        return hr;
    }
    ReleaseInterface(s.captureClient);
    ReleaseInterface(s.audioClient);
    ReleaseInterface(s.renderDevice);
    ReleaseInterface(s.deviceEnumerator);
    if (s.mixFormat) FreeMixFormat(s.mixFormat);
    swr_free(&s.speakerResampler);
    s.deviceEnumerator = enumerator;
    s.renderDevice = endpoint;
    s.audioClient = client;
    s.captureClient = capture;
    s.mixFormat = format;
    s.speakerResampler = resampler;
    return kOk;
}

// The thread's scratch storage and the packet → block → resampler steps.
class SpeakerConverter {
public:
    explicit SpeakerConverter(const AVCodecContext& encoder) : encoder_(encoder) {}

    bool Prepare(const MixFormat& format) {
        format_ = format;
        bytesPerFrame_ = (format.wBitsPerSample / 8) * format.nChannels;
        return bytesPerFrame_ > 0 && input_.Allocate(format.nChannels, kInitialBlockFrames, AV_SAMPLE_FMT_FLT, 0) &&
               output_.Allocate(encoder_.ch_layout.nb_channels, kInitialBlockFrames, encoder_.sample_fmt, 1);
    }

    // Takes one packet from the capture client into the input block. Returns its
    // frame count, or the client's failure.
    HResult Fetch(AudioCaptureClient& capture, int* frames) {
        uint8_t* data = nullptr;
        uint32_t got = 0, flags = 0;
        const HResult hr = capture.GetBuffer(&data, &got, &flags);
        if (hr < 0) got = 0;
        // Each packet converts its own frame count: devices deliver whatever their
        // period holds, and an event that brought nothing adds nothing.
        const int n = static_cast<int>(got);
        if (n > input_.capacity && !input_.Allocate(format_.nChannels, n, AV_SAMPLE_FMT_FLT, 0)) {
            capture.ReleaseBuffer(got);
            *frames = -1;
            return kOk;
        }
        if (n > 0) {
            const size_t bytes = static_cast<size_t>(n) * bytesPerFrame_;
            if (flags & kBufferFlagSilent)
                std::memset(input_.planes[0], 0, bytes);
            else
                std::memcpy(input_.planes[0], data, bytes);
        }
        capture.ReleaseBuffer(got);
        *frames = n;
        return hr;
    }

    // Resamples the fetched frames; the samples produced, or -1 after a message.
    int Convert(SwrContext* resampler, int frames) {
        // Room for everything the resampler can give back for this packet.
        const int need = static_cast<int>(av_rescale_rnd(swr_get_delay(resampler, format_.nSamplesPerSec) + frames,
                                                         encoder_.sample_rate, format_.nSamplesPerSec, AV_ROUND_UP));
        if (need > output_.capacity && !output_.Allocate(encoder_.ch_layout.nb_channels, need, encoder_.sample_fmt, 1)) {
            Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
            return -1;
        }
        const int produced =
            swr_convert(resampler, output_.planes, need, const_cast<const uint8_t**>(input_.planes), frames);
        if (produced < 0) Log("SpkSound Record Thread" SV_COLON "swr_convert error!\n");
        return produced;
    }

    uint8_t** Output() const { return output_.planes; }

private:
    const AVCodecContext& encoder_;
    MixFormat format_{};
    int bytesPerFrame_ = 0;
    SampleBlock input_, output_;
};

}  // namespace

SwrContext* CreateSpeakerResampler(const MixFormat& format, const AVCodecContext& encoder) {
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout in{};
    // Two channels are stereo; other counts get FFmpeg's usual layout for that count,
    // so that they are downmixed rather than misread.
    av_channel_layout_default(&in, format.nChannels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &out, encoder.sample_fmt, kAudioSampleRate, &in, AV_SAMPLE_FMT_FLT,
                            static_cast<int>(format.nSamplesPerSec), 0, nullptr) < 0)
        swr = nullptr;
    av_channel_layout_uninit(&in);
    return swr;
}

bool OpenSpeakerDevice(SoundSources& s, const AVCodecContext& encoder, std::string* failure) {
    const auto fail = [failure](const char* format, HResult hr = 0) {
        char text[160];
        std::snprintf(text, sizeof text, format, static_cast<unsigned>(hr));
        *failure = text;
        return false;
    };
    HResult hr = CreateDeviceEnumerator(&s.deviceEnumerator);
    if (hr < 0) {
        return fail("CoCreateInstance failed: %x\n", hr);
    }
    hr = s.deviceEnumerator->GetDefaultAudioEndpoint(&s.renderDevice);
    if (hr < 0) {
        return fail("Unable to retrieve device %x\n", hr);
    }
    hr = s.renderDevice->Activate(&s.audioClient);
    if (hr < 0) {
        return fail("Unable to activate audio client: %x.\n", hr);
    }
    hr = s.audioClient->GetMixFormat(&s.mixFormat);
    if (hr < 0) {
        return fail("Unable to get mix format on audio client: %x.\n", hr);
    }
    s.speakerResampler = CreateSpeakerResampler(*s.mixFormat, encoder);
    if (!s.speakerResampler) {
        return fail("audio option setting failed!\n");
    }
    if (swr_init(s.speakerResampler) < 0) {
        return fail("swr_init failed!\n");
    }
    hr = s.audioClient->Initialize(kStreamFlagsLoopbackEvent, s.mixFormat);
    if (hr < 0) {
        return fail("Unable to initialize audio client: %x.\n", hr);
    }
    s.loopbackEvent.Reset();
    s.samplesReadyEvent = &s.loopbackEvent;
    hr = s.audioClient->SetEventHandle(s.samplesReadyEvent);
    if (hr < 0) {
        return fail("Unable to set ready event: %x.\n", hr);
    }
    hr = s.audioClient->GetService(&s.captureClient);
    if (hr < 0) {
        return fail("Unable to get new capture client: %x.\n", hr);
    }
    // The stream runs from Init on: a monitor can take a second to deliver, and what
    // plays from the first image on belongs in the recording. The capture thread
    // keeps only what comes after the first image; a stream that cannot start here
    // is started (and reported) by the thread.
    (void)s.audioClient->Start();
    return true;
}

bool OpenSpeakerDevice(SoundSources& s, const AVCodecContext& encoder) {
    std::string failure;
    if (OpenSpeakerDevice(s, encoder, &failure)) return true;
    Log("%s", failure.c_str());
    return false;
}

void RunSpeakerCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder,
                       const std::function<int64_t()>& now) {
    AudioQueue& queue = s.speakerQueue;
    SpeakerConverter converter(encoder);
    SyncedWriter writer(queue, encoder, s.speakerResampler);
    if (!converter.Prepare(*s.mixFormat) || !writer.Prepare()) {
        Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        queue.Close();
        return;
    }

    ReconnectingSource gone(writer, now, "System sound back\n",
                            "SpkSound Record Thread" SV_COLON "Stop record speaker sound.\n");
    const HResult started = s.audioClient->Start();
    if (started < 0) {
        Log("Unable to get new capture client: %x.\n", static_cast<unsigned>(started));
        life.NoteSourceLost();
        gone.Lose();
    }
    // A stream with nothing to play may announce nothing for a long time: the writer
    // keeps real time with silence.
    auto keepTime = [&] {
        if (life.started) writer.KeepTime(now());
    };
    Event* event = s.samplesReadyEvent.load();
    Log("wait for single to start record speaker\n");
    s.speakerStartClock = ClockMs();
    // The first event only says that the stream delivers; Stop sets it as well.
    while (!gone.Lost() && !life.stopRequested && !event->WaitFor(std::chrono::milliseconds(kEventWaitMs))) keepTime();
    if (!gone.Lost()) {
        Log("start record speaker\n");
        s.speakerStarted = true;
        // The mixer waits for this or for sound; waking it under the queue's mutex
        // keeps the wake-up from falling between its check and its wait.
        queue.WakeReaders();
    }

    bool ended = false;
    while (!ended) {
        const bool stopping = life.stopRequested.load();
        if (!life.started) {
            if (stopping) break;
            // Captured before the first image: not part of the recording.
            event->WaitFor(std::chrono::milliseconds(kEventWaitMs));
            int frames = 0;
            if (!gone.Lost() && s.captureClient) converter.Fetch(*s.captureClient, &frames);
            continue;
        }
        if (stopping) {
            // What reached the stream up to Stop is fetched once more, then the track
            // is cut or padded to Stop's moment.
            writer.EndAt(RecordingEndUs(life, now()));
            ended = true;
        }
        if (gone.Lost()) {
            gone.FillSilence();
            if (!ended && gone.TryReopen([&] { return ReconnectLoopback(s, encoder) >= 0; })) {
                converter.Prepare(*s.mixFormat);
                gone.Back(s.speakerResampler);
                life.NoteSourceBack();
                s.speakerStarted = true;
                queue.WakeReaders();
            }
            if (gone.Lost()) {
                if (!ended) event->WaitFor(std::chrono::milliseconds(kEventWaitMs));
                continue;
            }
        }
        if (!ended) event->WaitFor(std::chrono::milliseconds(kEventWaitMs));
        int frames = 0;
        const HResult got = converter.Fetch(*s.captureClient, &frames);
        if (frames < 0) {
            Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
            gone.LoseForGood();
            continue;
        }
        if (got < 0) {
            Log("System sound lost: %x\n", static_cast<unsigned>(got));
            life.NoteSourceLost();
            gone.Lose();
            continue;
        }
        if (frames == 0) {
            keepTime();
            continue;
        }
        const int produced = converter.Convert(s.speakerResampler, frames);
        if (produced < 0) {
            gone.LoseForGood();
            continue;
        }
        writer.Deliver(converter.Output(), produced, now());
    }
    const bool recorded = life.started;
    gone.Finish(recorded, recorded ? RecordingEndUs(life, now()) : 0);
}

void SpeakerCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder) {
    if (!s.recordSpeaker) {
        s.speakerQueue.Close();  // the end of a stream that never carries sound
        return;
    }
    const ComApartment apartment;  // the thread calls the loopback objects, and reopens them
    RunSpeakerCapture(s, life, encoder, RecordingElapsedUs);
}

}  // namespace sorvane
