#include "audio/system_sound_source.h"

#include <cstdio>

#include "core/log.h"
#include "platform/loopback.h"

namespace sorvane {
namespace {

// How long a read waits for the loopback's event: a running stream announces sound
// every 10 ms, so this passes only when nothing plays or the stream stalled, and it
// bounds how late Stop is seen.
constexpr int kEventWaitMs = 20;
// 10 ms at 48 kHz: the usual device period, the size the output block starts at.
constexpr int kInitialBlockFrames = 480;

}  // namespace

SwrContext* CreateLoopbackResampler(const LoopbackFormat& format, const BusFormat& bus) {
    AVChannelLayout out{};
    av_channel_layout_default(&out, bus.channels);
    AVChannelLayout in{};
    // Two channels are stereo; other counts get FFmpeg's usual layout for that count,
    // so that they are downmixed rather than misread.
    av_channel_layout_default(&in, format.channels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &out, bus.format, bus.rate, &in, format.sampleFormat, format.rate, 0, nullptr) < 0)
        swr = nullptr;
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    return swr;
}

SystemSoundSource::SystemSoundSource(const BusFormat& bus) : bus_(bus) {}

SystemSoundSource::~SystemSoundSource() {
    loopback_.reset();
    swr_free(&resampler_);
}

const char* SystemSoundSource::StopMessage() const {
    return "SpkSound Record Thread" SV_COLON "Stop record speaker sound.\n";
}

bool SystemSoundSource::Open(std::string* failure) {
    std::unique_ptr<Loopback> loopback = Loopback::Open(event_, failure);
    if (!loopback) return false;
    SwrContext* resampler = CreateLoopbackResampler(loopback->format(), bus_);
    if (!resampler) {
        *failure = "audio option setting failed!\n";
        return false;
    }
    if (swr_init(resampler) < 0) {
        swr_free(&resampler);
        *failure = "swr_init failed!\n";
        return false;
    }
    loopback_ = std::move(loopback);
    swr_free(&resampler_);
    resampler_ = resampler;
    return true;
}

bool SystemSoundSource::Open() {
    std::string failure;
    if (Open(&failure)) return true;
    Log("%s", failure.c_str());
    return false;
}

bool SystemSoundSource::BeginCapture() {
    if (!output_.Allocate(bus_.channels, kInitialBlockFrames, bus_.format, 1)) {
        Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        return false;
    }
    const uint32_t failed = loopback_ ? loopback_->Start() : 0x80004005u;
    if (failed) Log("Unable to get new capture client: %x.\n", failed);
    Log("wait for single to start record speaker\n");
    began_ = !failed;
    return began_;
}

void SystemSoundSource::EndCapture() {
    // The first event only says that the stream delivers; Stop counts as one.
    if (began_ && !announced_) Log("start record speaker\n");
}

SoundSource::Got SystemSoundSource::Read(const Timeline&, uint8_t*** planes, int* samples, std::string* reason) {
    const uint8_t* data = nullptr;
    int frames = 0;
    uint32_t code = 0;
    const Loopback::Result got = loopback_->Take(kEventWaitMs, &data, &frames, &code);
    if (got == Loopback::Result::Lost) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", code);
        *reason = text;
        return Got::Lost;
    }
    if (got == Loopback::Result::Nothing) return Got::Nothing;
    if (!announced_) {
        Log("start record speaker\n");
        announced_ = true;
    }
    const LoopbackFormat& format = loopback_->format();
    // Room for everything the resampler can give back for this packet.
    const int need = static_cast<int>(av_rescale_rnd(swr_get_delay(resampler_, format.rate) + frames, bus_.rate,
                                                     format.rate, AV_ROUND_UP));
    if (need > output_.capacity && !output_.Allocate(bus_.channels, need, bus_.format, 1)) {
        Log("SpkSound Record Thread" SV_COLON "Failed to alloc buffer for frame!\n");
        return Got::Broken;
    }
    const uint8_t* in[1] = {data};
    const int produced = swr_convert(resampler_, output_.planes, need, in, frames);
    if (produced < 0) {
        Log("SpkSound Record Thread" SV_COLON "swr_convert error!\n");
        return Got::Broken;
    }
    *planes = output_.planes;
    *samples = produced;
    return produced > 0 ? Got::Sound : Got::Nothing;
}

bool SystemSoundSource::Reopen() {
    // On the default output as it is now; the old stream is kept until a new one works.
    std::string ignored;
    return Open(&ignored);
}

void SystemSoundSource::WaitAWhile() { event_.WaitFor(std::chrono::milliseconds(kEventWaitMs)); }

}  // namespace sorvane
