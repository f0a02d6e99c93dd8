#pragma once
// The sound's part of the record: the microphone input, the system-sound loopback,
// the mixing graph and the three audio queues. Init opens the sources on the host
// thread; from the first image on each capture thread owns its source (MicCapture the
// microphone, SpeakerCapture the loopback objects) and produces into its queue, the
// mixer (mixed mode) turns micQueue and speakerQueue into mixQueue, and the mux
// thread consumes one of them. Pointers are owned by the part until Release.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/event.h"
#include "core/io_watch.h"
#include "core/sample_queue.h"

struct AVCodecParameters;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct SwrContext;

namespace sorvane {

class AudioCaptureClient;
class AudioClient;
class AudioDeviceEnumerator;
class AudioEndpoint;
struct MixFormat;

// After Stop a microphone read waits at most this long: the capture's own wait for
// the sound of before Stop is half a second.
constexpr int64_t kMicAfterStopBoundUs = 2000000;

struct SoundSources {
    std::string micName;  // empty: no microphone
    bool recordSpeaker = false;
    bool probeMicrophone = true;  // false: the stream parameters may come from micParamCache

    AVFormatContext* micInput = nullptr;
    // micInput's interrupt callback: opens are bounded, and after Stop a read waits
    // no longer than kMicAfterStopBoundUs (inputs that honour the callback only).
    IoWatch micWatch;
    int32_t micStreamIndex = -1;
    // The microphone stream as Init found it (probed or remembered); null without one.
    // The capture thread opens the input again with it where the platform requires.
    AVCodecParameters* micParameters = nullptr;
    SwrContext* micResampler = nullptr;
    AudioQueue micQueue;

    AudioDeviceEnumerator* deviceEnumerator = nullptr;
    AudioEndpoint* renderDevice = nullptr;
    AudioClient* audioClient = nullptr;
    AudioCaptureClient* captureClient = nullptr;
    MixFormat* mixFormat = nullptr;
    SwrContext* speakerResampler = nullptr;
    // Points at loopbackEvent while a loopback stream exists; Stop may set it from any
    // thread, so the event itself lives as long as the record.
    std::atomic<Event*> samplesReadyEvent{nullptr};
    Event loopbackEvent;
    std::atomic<bool> speakerStarted{false};    // the loopback delivered its first packet
    std::atomic<int32_t> speakerStartClock{0};  // ClockMs() when it began to wait for it
    AudioQueue speakerQueue;

    AVFilterGraph* mixGraph = nullptr;
    AVFilterContext* micSourceFilter = nullptr;
    AVFilterContext* speakerSourceFilter = nullptr;
    AVFilterContext* mixSinkFilter = nullptr;
    int32_t mixFrameSamples = kAudioBlockSamples;
    AudioQueue mixQueue;

    // Samples per encoded audio frame, the unit the mux thread takes.
    std::atomic<int32_t> audioFrameSamples{kAudioBlockSamples};

    // Frees what the part holds; safe to repeat. No capture thread may run.
    void Release();
    void Reset() {
        probeMicrophone = true;
        micStreamIndex = -1;
        mixFrameSamples = kAudioBlockSamples;
        audioFrameSamples = kAudioBlockSamples;
        speakerStarted = false;
    }
    // Wakes every waiter of the sound queues and the loopback (Stop).
    void WakeAll() {
        if (Event* event = samplesReadyEvent.load()) event->Set();
        for (AudioQueue* q : {&micQueue, &speakerQueue, &mixQueue}) q->WakeReaders();
    }
};

// The microphone's stream parameters as the last probe in this process found them.
struct MicParamCache {
    uint64_t channelLayout = 0;
    int32_t sampleFormat = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    bool filled = false;  // a probe has stored the values in this process
};
extern MicParamCache micParamCache;

}  // namespace sorvane
