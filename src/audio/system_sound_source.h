#pragma once
// The system sound as a sound source: the platform's loopback of the default output
// (platform/loopback.h), converted from the format the platform states into the bus
// format. Init creates and opens it; its capture thread reads it and, when the
// stream goes away, opens it again on the default output as it is then.
#include <memory>
#include <string>

#include "audio/sound_source.h"
#include "bus/audio_bus.h"
#include "core/event.h"
#include "core/ffmpeg.h"

namespace sorvane {

class Loopback;
struct LoopbackFormat;

// The converter from the loopback's format into the bus format; not yet initialised.
SwrContext* CreateLoopbackResampler(const LoopbackFormat& format, const BusFormat& bus);

class SystemSoundSource final : public SoundSource {
public:
    explicit SystemSoundSource(const BusFormat& bus);
    ~SystemSoundSource() override;

    // Opens the loopback and its resampler; false with the message for the host in
    // *failure. Safe on another thread while the microphone opens.
    bool Open(std::string* failure);
    // The same, logging the failure.
    bool Open();

    const char* Name() const override { return "System sound"; }
    SourceSlot StatsSlot() const override { return SourceSlot::SystemSound; }
    const char* StopMessage() const override;
    const char* MixLabel() const override { return "spk"; }
    // Silent by nature while nothing plays.
    bool ReportsLateStart() const override { return false; }
    // What reached the stream up to Stop is fetched once more.
    int64_t TailWaitUs() const override { return 0; }
    bool BeginCapture() override;
    void EndCapture() override;
    Got Read(const Timeline& timeline, uint8_t*** planes, int* samples, std::string* reason) override;
    bool Reopen() override;
    void WaitAWhile() override;
    SwrContext* Resampler() const override { return resampler_; }
    void Wake() override { event_.Set(); }

    // Set when sound was captured, and by Wake; lives as long as the source.
    Event& event() { return event_; }

private:
    const BusFormat bus_;
    Event event_;
    std::unique_ptr<Loopback> loopback_;
    SwrContext* resampler_ = nullptr;
    SampleBlock output_;      // the capture thread's: the bus format
    bool announced_ = false;  // "start record speaker" was said
    bool began_ = false;      // the stream started on the capture thread
};

}  // namespace sorvane
