#pragma once
// The host's own sound (SendAudio) as a sound source. The host's threads copy what
// they push into the process-wide inbox (HostSound()); the recording's source takes
// it from there on its capture thread and converts it into the bus format, so that
// it reaches the bus through the same BusInput and SourceSync as a device: placed by
// when it arrived (each block as the sound from its arrival on), its clock
// disciplined, its gaps silence.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/sound_source.h"
#include "bus/audio_bus.h"
#include "core/event.h"
#include "core/ffmpeg.h"

namespace sorvane {

// What SendAudio accepts.
constexpr int kHostMinRate = 8000;
constexpr int kHostMaxRate = 192000;
constexpr int kHostMaxChannels = 8;
// Most sound the inbox holds for the capture thread; beyond it the oldest goes. The
// capture thread takes everything at each wake, so only a recording whose thread has
// not started (between Init and the first image) or is held up gets near it.
constexpr int64_t kHostMaxPendingUs = 2000000;
// Sound pushed this long before the first image is not part of the recording; what
// was pushed just before it, in the same step, is.
constexpr int64_t kHostBeforeStartUs = 100000;

// One push: interleaved float samples as the host gave them (mono already doubled
// to stereo), stamped with its arrival on the monotonic clock.
struct HostSoundBlock {
    int channels = 0;
    int rate = 0;
    int64_t arrivedUs = 0;
    std::vector<float> samples;
    int Frames() const { return channels > 0 ? static_cast<int>(samples.size() / channels) : 0; }
};

// Between SendAudio (any host thread) and the recording's source (its capture
// thread). Process-wide, since a push before Init declares the host's sound for the
// next recording. Everything is under mutex_.
class HostSoundInbox {
public:
    enum class Pushed {
        Taken,       // a recording's source will take it
        NotTaken,    // no source takes the host's sound: the push only declared it
    };
    // Any host thread. The block is already copied; moves it in. *droppedOldest: the
    // bound was passed and older sound went (the first time since Attach only).
    Pushed Push(HostSoundBlock&& block, bool* droppedOldest);
    // A valid call while no source takes the host's sound: the next recording mixes it.
    void Declare();
    bool Declared() const;

    // The source of a recording: from now on pushes are its sound (Init), until Detach.
    void Attach();
    void Detach();
    // The attached recording started: the declaration was used.
    void EndDeclaration();
    // The capture thread: everything pushed since the last take, waiting up to
    // waitMs when there is nothing yet (Wake ends the wait).
    void Take(std::deque<HostSoundBlock>* into, int waitMs);
    void Wake() { arrived_.Set(); }

private:
    mutable std::mutex mutex_;
    std::deque<HostSoundBlock> blocks_;
    int64_t pendingUs_ = 0;     // the duration of blocks_
    bool taking_ = false;       // a source is attached
    bool declared_ = false;     // a push while no source took it, since the last recording began
    bool saidDropped_ = false;  // the drop of the oldest was told, since Attach
    Event arrived_;             // set by each push and by Wake
};

// The one inbox of the process.
HostSoundInbox& HostSound();

class HostSoundSource final : public SoundSource {
public:
    HostSoundSource(const BusFormat& bus, HostSoundInbox& inbox);
    ~HostSoundSource() override;  // detaches from the inbox

    // Builds its resampler and attaches to the inbox. Init; false after a message.
    bool Open();

    const char* Name() const override { return "Host sound"; }
    SourceSlot StatsSlot() const override { return SourceSlot::Application; }
    const char* StopMessage() const override;
    const char* MixLabel() const override { return "host"; }
    const char* TrackTitle() const override { return "Application"; }
    // The host may start pushing whenever it likes; silence before that is no fault.
    bool ReportsLateStart() const override { return false; }
    // What was pushed before Stop is in the inbox already: taken once more.
    int64_t TailWaitUs() const override { return 0; }
    bool BeginCapture() override;
    Got Read(const Timeline& timeline, uint8_t*** planes, int* samples, std::string* reason) override;
    // Nothing to lose: it is never lost, so never opened again.
    bool Reopen() override { return true; }
    void WaitAWhile() override {}
    // The same context for the whole recording (a new input format configures it
    // anew): the bus input keeps the pointer.
    SwrContext* Resampler() const override { return resampler_; }
    void Wake() override { inbox_.Wake(); }

private:
    // Flushes what the resampler holds into output_ at *produced, then sets it up for
    // blocks of `channels` and `rate`. False after a message.
    bool Reconfigure(int channels, int rate, int* produced);
    bool EnsureCapacity(int samples, int produced);

    const BusFormat bus_;
    HostSoundInbox& inbox_;
    SwrContext* resampler_ = nullptr;  // owned; from Open to the destructor
    int inChannels_ = 2, inRate_ = 0;  // what resampler_ converts from
    // The capture thread's.
    std::deque<HostSoundBlock> pending_;  // taken from the inbox, not yet handed over in full
    int released_ = 0;                    // frames of pending_.front() already handed over
    SampleBlock output_;                  // the bus format
};

}  // namespace sorvane
