#include "audio/source_capture.h"

#include <string>

#include "audio/sound_source.h"
#include "bus/bus_input.h"
#include "core/lifecycle.h"
#include "core/log.h"

namespace sorvane {

void CaptureSource(SoundSource& source, BusInput& input, const Lifecycle& life, const ClockFn& now) {
    if (!input.Prepare() || !life.started) {
        // Out of memory, or the recording never started: an empty lane.
        input.Close();
        Log("%s", source.StopMessage());
        return;
    }
    input.SetResampler(source.Resampler());
    const int64_t retryInterval = source.RetryIntervalUs();
    bool lost = false;
    int64_t retryUs = 0;  // when the next attempt to open it again is due
    const auto lose = [&](int64_t nextTryUs) {
        lost = true;
        retryUs = nextTryUs;
        input.FillSilenceUntil(now());
    };
    if (!source.BeginCapture()) {
        life.NoteSourceLost();
        lose(now() + retryInterval);
    }

    bool ending = false;
    int64_t endUs = 0;
    // Sound captured before Stop may still be on its way: after Stop the thread reads
    // on until the sound reached Stop's moment, a read fails, or the source's tail
    // wait passed; nothing beyond that moment is written.
    const auto noteStop = [&] {
        if (!life.stopRequested || ending) return;
        ending = true;
        endUs = life.timeline.EndUs(now());
        input.EndAt(endUs);
    };
    for (;;) {
        noteStop();
        if (lost) {
            if (ending) break;
            input.FillSilenceUntil(now());
            if (now() >= retryUs) {
                const bool back = source.Reopen();
                retryUs = now() + retryInterval;
                if (back) {
                    lost = false;
                    input.Resume(source.Resampler());
                    life.NoteSourceBack();
                    Log("%s back\n", source.Name());
                    continue;
                }
            }
            source.WaitAWhile();
            continue;
        }
        uint8_t** planes = nullptr;
        int samples = 0;
        std::string reason;
        const SoundSource::Got got = source.Read(life.timeline, &planes, &samples, &reason);
        // While paused the source keeps running, so that Resume is instant, and what it
        // delivers is dropped. The recording's time stood still meanwhile, so what comes
        // after the pause continues where the sound stood, at the source's own latency.
        if (got != SoundSource::Got::Lost && life.timeline.Paused() && !life.stopRequested) continue;
        switch (got) {
            case SoundSource::Got::Sound:
                noteStop();
                input.Deliver(planes, samples, now());
                break;
            case SoundSource::Got::Nothing:
                if (!ending) input.KeepTime(now());
                break;
            case SoundSource::Got::Skipped:
                break;
            case SoundSource::Got::Lost:
                if (life.stopRequested) {
                    lose(INT64_MAX);  // a read that ends with the recording is no loss to report
                    break;
                }
                Log("%s lost: %s\n", source.Name(), reason.c_str());
                life.NoteSourceLost();
                lose(now() + retryInterval);
                break;
            case SoundSource::Got::Broken:
                // Silence keeps the track going.
                lose(INT64_MAX);
                break;
        }
        if (ending && (lost || input.EndReached() || now() > endUs + source.TailWaitUs())) break;
    }
    if (!ending) endUs = life.timeline.EndUs(now());
    input.Finish(endUs);
    source.EndCapture();
    Log("%s", source.StopMessage());
}

}  // namespace sorvane
