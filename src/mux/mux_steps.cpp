#include "mux/mux_steps.h"

#include <system_error>
#include <utility>

#include "audio/source_capture.h"
#include "bus/bus_input.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "output/output_format.h"
#include "output/output_io.h"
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

void EndOutput(RecorderState& r, OutputTarget& target) {
    if (target.ended) return;
    target.ended = true;
    const RecordingStatus status =
        target.writeError < 0 ? WriteFailureStatus(target.writeError, target.path) : RecordingStatus::OutputFailed;
    target.figures->status = status;
    r.life.NoteFailure(status);
    if (r.out.AnyTargetLeft())
        Log("Output ended: %s (output %d); the other outputs go on\n", OutputNameForMessages(target.path).c_str(),
            static_cast<int>(target.index) + 1);
}

void FinishOutputs(RecorderState& r) {
    for (auto& target : r.out.targets) {
        if (!r.life.headerWritten || !target->headerWritten || !target->connected) {
            target->muxerBusy = true;
            continue;
        }
        const int trailer = WriteOutputTrailer(*target);
        CountOutputFinished(*r.out.stats, *target);
        if (target->ended) continue;
        if (trailer >= 0) {
            target->figures->status = RecordingStatus::Complete;
            continue;
        }
        const RecordingStatus status = WriteFailureStatus(trailer, target->path);
        target->figures->status = status;
        r.life.NoteFailure(status);
        Log("Error writing trailer\n");
    }
}

void RecoverAfterFailure(RecorderState& r, CaptureThreads& threads, bool soundStuck) {
    // Kept when a more precise reason (the header's error) came first.
    for (auto& target : r.out.targets) {
        if (target->writeError >= 0 || target->ended) continue;
        target->figures->status = WriteFailureStatus(target->writeError, target->path);
        r.life.NoteFailure(target->figures->status);
    }
    r.life.NoteFailure(RecordingStatus::Failed);
    // The sampler's next write fails and it ends; the host's images are still kept.
    r.video.videoQueue.Close();
    if (soundStuck) {
        JoinSampler(r);
        // A network output that went away has no connection left to end.
        FinishOutputs(r);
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
    // A network output that went away has no connection left to end.
    FinishOutputs(r);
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
