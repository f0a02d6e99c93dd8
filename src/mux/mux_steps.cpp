#include "mux/mux_steps.h"

#include <system_error>
#include <utility>

#include "audio/source_capture.h"
#include "bus/bus_input.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/output_stats.h"
#include "output/write_failure.h"

namespace sorvane {

bool CaptureThreads::Start(RecorderState& r) {
    SoundSources& sound = r.sound;
    for (size_t i = 0; i < sound.sources.size(); ++i) {
        SoundSource& source = *sound.sources[i];
        const int lane = static_cast<int>(i);
        try {
            threads.emplace_back([&r, &source, lane] {
                BusInput input(r.sound.bus, lane, source.Name(), source.ReportsLateStart());
                input.CountInto(&r.stats.Source(source.StatsSlot()));
                const Timeline& timeline = r.life.timeline;
                CaptureSource(source, input, r.life, [&timeline] { return timeline.ElapsedUs(); });
            });
        } catch (const std::system_error&) {
            // The lanes without a thread end at once: the mux thread must not wait for them.
            for (size_t j = i; j < sound.sources.size(); ++j) sound.bus.Close(static_cast<int>(j));
            return false;
        }
    }
    return true;
}

void CaptureThreads::Join() {
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

void JoinSampler(RecorderState& r) {
    if (r.video.samplerThread.joinable()) r.video.samplerThread.join();
}

void RecoverAfterFailure(RecorderState& r, CaptureThreads& threads, bool soundStuck) {
    // Kept when a more precise reason (the header's error) came first.
    r.life.NoteFailure(r.out.writeError < 0 ? WriteFailureStatus(r.out.writeError, r.out.outputPath)
                                            : RecordingStatus::Failed);
    // The sampler's next write fails and it ends; the host's images are still kept.
    r.video.videoQueue.Close();
    if (soundStuck) {
        JoinSampler(r);
        r.out.muxerBusy = true;  // for good: the output is being finished
        if (r.life.headerWritten && r.out.connected) {
            WatchedOperation writing(r.out.watch, kOutputWriteBoundUs);
            av_write_trailer(r.out.output);
            CountOutputFinished(r.out);
        }
        EndWithStuckSource(r, threads);
        return;
    }
    // Stop sets stopRequested and then wakes the bus's reader under its lock, so this
    // wait cannot miss it. Each write of a capture thread wakes it as well, so what
    // they give is thrown away as it comes instead of growing.
    r.sound.bus.DiscardUntil(r.life.stopRequested);
    threads.Join();
    r.sound.bus.DiscardAndClose();
    JoinSampler(r);
    r.out.muxerBusy = true;  // for good: the output is being finished
    // A network output that went away has no connection left to end.
    if (r.life.headerWritten && r.out.connected) {
        WatchedOperation writing(r.out.watch, kOutputWriteBoundUs);
        av_write_trailer(r.out.output);
        CountOutputFinished(r.out);
    }
    r.EndRecording();
}

void EndWithStuckSource(RecorderState& r, CaptureThreads& threads) {
    // Its track is silence from where it hung: the recording is complete, less a source.
    r.life.NoteSourceLost();
    r.out.Release();
    r.video.Release();
    r.MarkDone();
    threads.Join();
    r.sound.Release();
    r.ResetAfterRecording();
}

}  // namespace sorvane
