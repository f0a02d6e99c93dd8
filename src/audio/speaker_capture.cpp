#include "audio/speaker_capture.h"

#include <cstring>

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/loopback.h"

namespace sorvane {
namespace {

// 10 ms at 48 kHz: the usual device period, the size the blocks start at.
constexpr int kInitialBlockFrames = 480;
// How often the thread looks for the header before capturing.
constexpr int kWaitForStartMs = 20;

}  // namespace

SwrContext* CreateSpeakerResampler(const MixFormat& format) {
    const RecorderState& r = gRecorder;
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout in{};
    // Two channels are stereo; other counts get FFmpeg's usual layout for that count,
    // so that they are downmixed rather than misread.
    av_channel_layout_default(&in, format.nChannels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &out, r.audioEncoder->sample_fmt, kAudioSampleRate, &in, AV_SAMPLE_FMT_FLT,
                            static_cast<int>(format.nSamplesPerSec), 0, nullptr) < 0)
        swr = nullptr;
    av_channel_layout_uninit(&in);
    return swr;
}

bool OpenSpeakerDevice() {
    RecorderState& r = gRecorder;
    HResult hr = CreateDeviceEnumerator(&r.deviceEnumerator);
    if (hr < 0) {
        Log("CoCreateInstance failed: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = r.deviceEnumerator->GetDefaultAudioEndpoint(&r.renderDevice);
    if (hr < 0) {
        Log("Unable to retrieve device %x\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = r.renderDevice->Activate(&r.audioClient);
    if (hr < 0) {
        Log("Unable to activate audio client: %x.\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = r.audioClient->GetMixFormat(&r.mixFormat);
    if (hr < 0) {
        Log("Unable to get mix format on audio client: %x.\n", static_cast<unsigned>(hr));
        return false;
    }
    r.speakerResampler = CreateSpeakerResampler(*r.mixFormat);
    if (!r.speakerResampler) {
        Log("audio option setting failed!\n");
        return false;
    }
    if (swr_init(r.speakerResampler) < 0) {
        Log("swr_init failed!\n");
        return false;
    }
    hr = r.audioClient->Initialize(kStreamFlagsLoopbackEvent, r.mixFormat);
    if (hr < 0) {
        Log("Unable to initialize audio client: %x.\n", static_cast<unsigned>(hr));
        return false;
    }
    r.loopbackEvent.Reset();
    r.samplesReadyEvent = &r.loopbackEvent;
    hr = r.audioClient->SetEventHandle(r.samplesReadyEvent);
    if (hr < 0) {
        Log("Unable to set ready event: %x.\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = r.audioClient->GetService(&r.captureClient);
    if (hr < 0) {
        Log("Unable to get new capture client: %x.\n", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

void SpeakerCapture(RecorderState* recorder) {
    RecorderState& r = *recorder;
    if (!r.recordSpeaker) return;
    const ComApartment apartment;  // the thread calls the loopback objects

    const MixFormat& format = *r.mixFormat;
    const int bytesPerFrame = (format.wBitsPerSample / 8) * format.nChannels;
    const AVSampleFormat outFormat = r.audioEncoder->sample_fmt;
    const int outChannels = r.audioEncoder->ch_layout.nb_channels;
    SampleBlock input, output;
    if (bytesPerFrame <= 0 || !input.Allocate(format.nChannels, kInitialBlockFrames, AV_SAMPLE_FMT_FLT, 0) ||
        !output.Allocate(outChannels, kInitialBlockFrames, outFormat, 1)) {
        Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        return;
    }

    const HResult started = r.audioClient->Start();
    if (started < 0) {
        Log("Unable to get new capture client: %x.\n", static_cast<unsigned>(started));
        return;
    }
    Event* event = r.samplesReadyEvent.load();
    Log("wait for single to start record speaker\n");
    r.speakerStartClock = ClockMs();
    event->Wait();
    Log("start record speaker\n");
    r.speakerStarted = true;

    while (!r.stopRequested) {
        if (!r.started) {
            SleepMs(kWaitForStartMs);
            continue;
        }
        event->Wait();
        uint8_t* data = nullptr;
        uint32_t frames = 0, flags = 0;
        const HResult got = r.captureClient->GetBuffer(&data, &frames, &flags);
        if (got < 0) frames = 0;
        // Each packet converts its own frame count: devices deliver whatever their
        // period holds, and an event that brought nothing adds nothing.
        const int packetFrames = static_cast<int>(frames);
        if (packetFrames > input.capacity &&
            !input.Allocate(format.nChannels, packetFrames, AV_SAMPLE_FMT_FLT, 0)) {
            r.captureClient->ReleaseBuffer(frames);
            Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
            return;
        }
        if (packetFrames > 0) {
            const size_t bytes = static_cast<size_t>(packetFrames) * bytesPerFrame;
            if (flags & kBufferFlagSilent)
                std::memset(input.planes[0], 0, bytes);
            else
                std::memcpy(input.planes[0], data, bytes);
        }
        r.captureClient->ReleaseBuffer(frames);
        if (packetFrames == 0) continue;

        // Room for everything the resampler can give back for this packet.
        const int need = static_cast<int>(av_rescale_rnd(
            swr_get_delay(r.speakerResampler, format.nSamplesPerSec) + packetFrames, r.audioEncoder->sample_rate,
            format.nSamplesPerSec, AV_ROUND_UP));
        if (need > output.capacity && !output.Allocate(outChannels, need, outFormat, 1)) {
            Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
            return;
        }
        const int produced = swr_convert(r.speakerResampler, output.planes, need,
                                         const_cast<const uint8_t**>(input.planes), packetFrames);
        if (produced < 0) {
            Log("SpkSound Record Thread" SV_COLON "swr_convert error!\n");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(r.speakerQueue.mutex);
            if (r.stopRequested) break;
            if (av_audio_fifo_write(r.speakerQueue.fifo, reinterpret_cast<void**>(output.planes), produced) < produced)
                Log("Could not write data to audio_fifo\n");
        }
        r.speakerQueue.dataCond.notify_one();
    }
    input.Free();
    output.Free();
    Log("SpkSound Record Thread" SV_COLON "Stop record speaker sound.\n");
}

}  // namespace sorvane
