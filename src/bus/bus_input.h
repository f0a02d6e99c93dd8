#pragma once
// One sound source's way onto the bus: every delivery goes through the source's
// SourceSync, which decides the silence in front, the cut and the resampler's
// correction; silence stands in while the source is idle or gone; the end pads or
// cuts the sound to where the recording ends and closes the lane. The host hears
// once of a source whose first sound comes late. One per capture thread, used only
// by it.
#include <cstdint>

#include "bus/audio_bus.h"
#include "bus/source_sync.h"
#include "stats/recording_stats.h"

struct AVAudioFifo;
struct SwrContext;

namespace sorvane {

class BusInput {
public:
    // lane: this source's lane of the bus. name: the source as the host's messages
    // call it. reportLateStart: a first sound later than kLateStartUs is told (a
    // source that is silent by nature while nothing plays, a loopback, is not).
    BusInput(AudioBus& bus, int lane, const char* name, bool reportLateStart);
    ~BusInput();
    BusInput(const BusInput&) = delete;
    BusInput& operator=(const BusInput&) = delete;

    // Allocates what is held back while a gap is in doubt; false when out of memory.
    bool Prepare();
    // Where the drift correction goes (null: none); it outlives its use here.
    void SetResampler(SwrContext* resampler) { resampler_ = resampler; }
    // The source's counters, marked present: its silence and first sound are added there.
    void CountInto(SourceCounters* counters);

    // n samples in the bus format, just delivered at nowUs on the recording's time.
    void Deliver(uint8_t* const* planes, int n, int64_t nowUs);
    // Silence up to nowUs, for a source that is gone.
    void FillSilenceUntil(int64_t nowUs) {
        ReleaseHeld();
        WriteSilence(sync_.SilenceUntil(nowUs));
    }
    // For a source that may deliver nothing for a long time while nothing plays (a
    // loopback): once it is more than kStallUs behind nowUs, silence up to
    // kFillBehindUs short of now, so that sound still on its way lands where it
    // belongs. Sound after such an idle stretch is placed afresh, not bent into place.
    void KeepTime(int64_t nowUs);
    // Longer than any delivery delay of a busy machine, shorter than the mux thread
    // waits for sound without the picture noticing.
    static constexpr int64_t kStallUs = 200000;
    static constexpr int64_t kFillBehindUs = 50000;
    // A first sound later than this after the picture started is told to the host.
    static constexpr int64_t kLateStartUs = 250000;

    // From now on nothing beyond endUs is written.
    void EndAt(int64_t endUs) {
        ReleaseHeld();
        sync_.EndAt(endUs);
    }
    bool EndReached() const { return sync_.MissingBeforeEnd() == 0; }
    // Pads with silence to endUs, then closes the lane.
    void Finish(int64_t endUs);
    // Closes the lane with nothing more written: the recording never started.
    void Close() { bus_.Close(lane_); }

    // The source came back, converting through resampler: the placement resumes
    // from real time.
    void Resume(SwrContext* resampler);
    const SourceSync& sync() const { return sync_; }

private:
    void Write(uint8_t* const* planes, int64_t offset, int64_t n);
    void WriteSilence(int64_t n) {
        RecordingStats::NoteSilence(counters_, n);
        bus_.WriteSilence(lane_, n);
    }
    // Moves what SourceSync held back onto the lane.
    void ReleaseHeld();
    void OffsetPlanes(uint8_t* const* planes, int64_t offset, uint8_t** at) const;
    void NoteFirstSound(int n, int64_t nowUs);

    AudioBus& bus_;
    const int lane_;
    const char* const name_;
    const bool reportLateStart_;
    const BusFormat format_;
    SwrContext* resampler_ = nullptr;
    SourceSync sync_;
    SampleBlock scratch_;          // what is held goes onto the lane through here
    AVAudioFifo* held_ = nullptr;  // deliveries held back while a gap is in doubt; owned
    bool compensating_ = false;    // a correction was handed to the resampler
    bool idle_ = false;            // KeepTime filled silence since the last delivery
    bool heard_ = false;           // the first sound came
    SourceCounters* counters_ = nullptr;  // the record's, for this source; none in a bare input
};

}  // namespace sorvane
