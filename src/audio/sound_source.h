#pragma once
// A sound source of the recording, behind one interface: the microphone and the
// system sound today. Init creates and opens it (its own Open, on the host thread);
// from the first image on its capture thread (audio/source_capture.h) alone calls it,
// and it delivers in the bus format (bus/audio_bus.h), through its own resampler from
// the format it states. Owned by the sound part until its release, after its thread
// was joined.
#include <cstdint>
#include <string>

#include "stats/recording_stats.h"

struct SwrContext;

namespace sorvane {

class Timeline;

class SoundSource {
public:
    virtual ~SoundSource() = default;

    // How the host's messages name it: "<Name> lost: <reason>", "<Name> back".
    virtual const char* Name() const = 0;
    // Logged when its capture thread ends.
    virtual const char* StopMessage() const = 0;
    // The mixed mode's description of its input ("filter mic: ..."): "mic" or "spk".
    virtual const char* MixLabel() const = 0;
    // Where the recording's statistics show it.
    virtual SourceSlot StatsSlot() const = 0;
    // The title of its own track with separate audio tracks.
    virtual const char* TrackTitle() const { return Name(); }
    // A first sound long after the picture started is told to the host; not for a
    // source that is silent by nature while nothing plays (a loopback).
    virtual bool ReportsLateStart() const { return true; }
    // After Stop, how long sound captured before Stop may take to arrive.
    virtual int64_t TailWaitUs() const = 0;
    // How often a lost source is opened again.
    virtual int64_t RetryIntervalUs() const { return 1000000; }

    // On the capture thread, before the first Read; false (after a message) when it
    // cannot deliver: it counts as lost from the start.
    virtual bool BeginCapture() { return true; }
    // On the capture thread, after the last call.
    virtual void EndCapture() {}

    enum class Got {
        Sound,    // *planes holds *samples samples in the bus format
        Nothing,  // none came within the source's own wait
        Skipped,  // something came that is not part of the recording (reported if need be)
        Lost,     // the source failed; *reason says why
        Broken,   // nothing more can come from it (its converter failed; reported)
    };
    // The next delivery. Waits at most about one device period, or for a packet.
    virtual Got Read(const Timeline& timeline, uint8_t*** planes, int* samples, std::string* reason) = 0;
    // Opens it again after it was lost; true when it is back. Quiet.
    virtual bool Reopen() = 0;
    // While it is lost: a short wait before the next attempt (Wake ends it early).
    virtual void WaitAWhile() = 0;
    // The resampler its deliveries come through, for the drift correction.
    virtual SwrContext* Resampler() const = 0;
    // Any thread (Stop): ends a wait of Read or WaitAWhile early where it can.
    virtual void Wake() {}
};

}  // namespace sorvane
