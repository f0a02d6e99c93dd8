// The loopback over the platform's objects (loopback_objects.h): one open sequence
// and one fetch for both systems.
#include "platform/loopback.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/event.h"
#include "platform/loopback_objects.h"

namespace sorvane {

struct LoopbackObjects {
    AudioDeviceEnumerator* enumerator = nullptr;
    AudioEndpoint* endpoint = nullptr;
    AudioClient* client = nullptr;
    AudioCaptureClient* capture = nullptr;
    MixFormat* mixFormat = nullptr;

    ~LoopbackObjects() {
        ReleaseInterface(capture);
        ReleaseInterface(client);
        ReleaseInterface(endpoint);
        ReleaseInterface(enumerator);
        if (mixFormat) FreeMixFormat(mixFormat);
    }
};

namespace {

// At most this long the open waits for the stream's first packet.
constexpr int kFirstPacketWaitMs = 200;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint16_t kFormatExtensible = 0xfffe;  // integer PCM here: a float sub-format reads as kFormatIeeeFloat

// The samples the mix format describes; none for what the library cannot convert.
AVSampleFormat SampleFormatOf(const MixFormat& f) {
    if (f.formatTag == kFormatIeeeFloat) {
        if (f.wBitsPerSample == 32) return AV_SAMPLE_FMT_FLT;
        if (f.wBitsPerSample == 64) return AV_SAMPLE_FMT_DBL;
    } else if (f.formatTag == kFormatPcm || f.formatTag == kFormatExtensible) {
        if (f.wBitsPerSample == 16) return AV_SAMPLE_FMT_S16;
        if (f.wBitsPerSample == 32) return AV_SAMPLE_FMT_S32;
    }
    return AV_SAMPLE_FMT_NONE;
}

bool Fail(std::string* failure, const char* format, unsigned a = 0, unsigned b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    *failure = text;
    return false;
}

}  // namespace

std::unique_ptr<Loopback> Loopback::Open(Event& event, std::string* failure) {
    auto o = std::make_unique<LoopbackObjects>();
    const auto failed = [&](const char* format, HResult hr = 0) {
        Fail(failure, format, static_cast<unsigned>(hr));
        return nullptr;
    };
    HResult hr = CreateDeviceEnumerator(&o->enumerator);
    if (hr < 0) return failed("CoCreateInstance failed: %x\n", hr);
    hr = o->enumerator->GetDefaultAudioEndpoint(&o->endpoint);
    if (hr < 0) return failed("Unable to retrieve device %x\n", hr);
    hr = o->endpoint->Activate(&o->client);
    if (hr < 0) return failed("Unable to activate audio client: %x.\n", hr);
    hr = o->client->GetMixFormat(&o->mixFormat);
    if (hr < 0) return failed("Unable to get mix format on audio client: %x.\n", hr);
    LoopbackFormat format{SampleFormatOf(*o->mixFormat), o->mixFormat->nChannels,
                          static_cast<int>(o->mixFormat->nSamplesPerSec)};
    if (format.sampleFormat == AV_SAMPLE_FMT_NONE || format.channels <= 0 || format.rate <= 0) {
        Fail(failure, "System sound: the output's mix format (tag %x, %u bits) cannot be converted\n",
             o->mixFormat->formatTag, o->mixFormat->wBitsPerSample);
        return nullptr;
    }
    hr = o->client->Initialize(kStreamFlagsLoopbackEvent, o->mixFormat);
    if (hr < 0) return failed("Unable to initialize audio client: %x.\n", hr);
    event.Reset();
    hr = o->client->SetEventHandle(&event);
    if (hr < 0) return failed("Unable to set ready event: %x.\n", hr);
    hr = o->client->GetService(&o->capture);
    if (hr < 0) return failed("Unable to get new capture client: %x.\n", hr);
    // The stream runs from the open on, so that what plays from the first image on is
    // in the recording. A stream that cannot start here is started (and reported) by
    // the capture thread. A stream that just started delivers its first packet after
    // some tens of milliseconds, and nothing of what played before: a short wait for
    // it lets a host that sends its first image at once have the sound from its
    // start. It is not a wait for sound: an idle output may deliver nothing at all.
    if (o->client->Start() >= 0) event.WaitFor(std::chrono::milliseconds(kFirstPacketWaitMs));
    return std::unique_ptr<Loopback>(new Loopback(event, std::move(o), format));
}

Loopback::Loopback(Event& event, std::unique_ptr<LoopbackObjects> objects, const LoopbackFormat& format)
    : event_(event), objects_(std::move(objects)), format_(format) {}

Loopback::~Loopback() = default;

uint32_t Loopback::Start() {
    const HResult hr = objects_->client->Start();
    return hr < 0 ? static_cast<uint32_t>(hr) : 0;
}

Loopback::Result Loopback::Take(int waitMs, const uint8_t** data, int* frames, uint32_t* code) {
    *data = nullptr;
    *frames = 0;
    *code = 0;
    event_.WaitFor(std::chrono::milliseconds(waitMs));
    uint8_t* p = nullptr;
    uint32_t got = 0, flags = 0;
    const HResult hr = objects_->capture->GetBuffer(&p, &got, &flags);
    if (hr < 0) {
        *code = static_cast<uint32_t>(hr);
        return Result::Lost;
    }
    // Each packet converts its own frame count: devices deliver whatever their period
    // holds, and an event that brought nothing adds nothing.
    const size_t bytes = static_cast<size_t>(got) * av_get_bytes_per_sample(format_.sampleFormat) * format_.channels;
    if (flags & kBufferFlagSilent)
        packet_.assign(bytes, 0);
    else
        packet_.assign(p, p + bytes);
    objects_->capture->ReleaseBuffer(got);
    *data = packet_.data();
    *frames = static_cast<int>(got);
    return got > 0 ? Result::Sound : Result::Nothing;
}

}  // namespace sorvane
