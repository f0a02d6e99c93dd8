#pragma once
// A capture thread's way into its queue: every delivery goes through the source's
// SourceSync, which decides the silence in front, the cut and the resampler's
// correction; silence stands in while the source is gone; the end pads or cuts the
// sound to where the recording ends and closes the queue. One per capture thread.
// Needs only the queue and the encoder's format: the sync layer keeps no sound source.
#include <cstdint>
#include <functional>

#include "core/ffmpeg.h"
#include "core/sample_queue.h"
#include "sync/source_sync.h"

namespace sorvane {

// Now on the recording's clock, in microseconds; tests drive their own.
using ClockFn = std::function<int64_t()>;

class SyncedWriter {
public:
    // resampler: where the correction goes (null: none). Both outlive the writer.
    SyncedWriter(AudioQueue& queue, const AVCodecContext& encoder, SwrContext* resampler);
    ~SyncedWriter();
    SyncedWriter(const SyncedWriter&) = delete;
    SyncedWriter& operator=(const SyncedWriter&) = delete;

    // Allocates the block of silence; false when out of memory.
    bool Prepare();

    // n samples in the encoder's format, just delivered at nowUs.
    void Deliver(uint8_t* const* planes, int n, int64_t nowUs);
    // Silence up to nowUs, for a source that is gone.
    void FillSilenceUntil(int64_t nowUs) {
        ReleaseHeld();
        WriteSilence(sync_.SilenceUntil(nowUs));
    }
    // For a source that may announce nothing for a long time while nothing plays
    // (loopback on some systems): once it is more than kStallUs behind nowUs, silence
    // up to kFillBehindUs short of now, so that sound still on its way lands where it
    // belongs.
    void KeepTime(int64_t nowUs) {
        const int64_t behindUs = nowUs - sync_.Written() * 1000000 / encoder_.sample_rate;
        if (behindUs > kStallUs) FillSilenceUntil(nowUs - kFillBehindUs);
    }
    // Longer than any delivery delay of a busy machine, shorter than the mux thread
    // waits for sound without the picture noticing.
    static constexpr int64_t kStallUs = 200000;
    static constexpr int64_t kFillBehindUs = 50000;
    // From now on nothing beyond endUs is written.
    void EndAt(int64_t endUs) {
        ReleaseHeld();
        sync_.EndAt(endUs);
    }
    bool EndReached() const { return sync_.MissingBeforeEnd() == 0; }
    // Pads with silence to the end set by EndAt, then closes the queue.
    void Finish(int64_t endUs);
    // Closes the queue with nothing more written: the recording never started.
    void Close() { queue_.Close(); }

    // Another resampler after the source was opened again; the correction resumes.
    void Resume(SwrContext* resampler);
    const SourceSync& sync() const { return sync_; }

private:
    void WriteSilence(int64_t n);
    void Write(uint8_t* const* planes, int64_t offset, int64_t n);
    // Moves what SourceSync held back into the queue.
    void ReleaseHeld();
    void OffsetPlanes(uint8_t* const* planes, int64_t offset, uint8_t** at) const;

    AudioQueue& queue_;
    const AVCodecContext& encoder_;
    SwrContext* resampler_;
    SourceSync sync_;
    SampleBlock silence_;
    SampleBlock scratch_;          // what is held goes to the queue through here
    AVAudioFifo* held_ = nullptr;  // deliveries held back while a gap is in doubt; owned
    bool compensating_ = false;  // a correction was handed to the resampler
};

}  // namespace sorvane
