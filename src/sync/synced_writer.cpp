/*
 * Carries out SourceSync's plans on the queue, with Write as the one way in: it takes the lock,
 * then wakes a reader. SourceSync counts silence and held samples as written when it plans them,
 * so they must reach the queue in that order; paths that pad, end or resume the sound therefore
 * empty held_ first. Prepare has to succeed before the first delivery.
 */
#include "sync/synced_writer.h"

#include <algorithm>

#include "core/log.h"

namespace sorvane {
namespace {

// Silence is written from one block of this many samples (100 ms at 44.1 kHz).
constexpr int kSilenceBlockSamples = 4410;

}  // namespace

SyncedWriter::SyncedWriter(AudioQueue& queue, const AVCodecContext& encoder, SwrContext* resampler)
    : queue_(queue), encoder_(encoder), resampler_(resampler), sync_(encoder.sample_rate) {}

SyncedWriter::~SyncedWriter() {
    if (held_) av_audio_fifo_free(held_);
}

bool SyncedWriter::Prepare() {
    if (!silence_.Allocate(encoder_.ch_layout.nb_channels, kSilenceBlockSamples, encoder_.sample_fmt, 1)) return false;
    if (!scratch_.Allocate(encoder_.ch_layout.nb_channels, kSilenceBlockSamples, encoder_.sample_fmt, 1)) return false;
    if (!held_) held_ = av_audio_fifo_alloc(encoder_.sample_fmt, encoder_.ch_layout.nb_channels, kSilenceBlockSamples);
    if (!held_) return false;
    // Silence is not zero bytes in every format: unsigned 8-bit samples rest at 128.
    av_samples_set_silence(silence_.planes, 0, kSilenceBlockSamples, encoder_.ch_layout.nb_channels,
                           encoder_.sample_fmt);
    return true;
}

void SyncedWriter::Deliver(uint8_t* const* planes, int n, int64_t nowUs) {
    const SourceSync::Plan plan = sync_.Deliver(n, nowUs);
    if (plan.hold) {
        uint8_t* at[AV_NUM_DATA_POINTERS] = {};
        OffsetPlanes(planes, plan.skip, at);
        if (av_audio_fifo_write(held_, reinterpret_cast<void**>(at), static_cast<int>(plan.keep)) < plan.keep)
            Log("Could not write data to audio_fifo\n");
    } else {
        // The silence belongs in front of what was held back: the gap came first.
        WriteSilence(plan.silence);
        ReleaseHeld();
        Write(planes, plan.skip, plan.keep);
    }
    // A resampler that never needed a correction is left alone: turning compensation
    // on makes it filter even at equal rates.
    if (resampler_ && (sync_.Delta() != 0 || compensating_)) {
        // A correction of 0.01 at 44100 Hz is a delta of -441 over the next 44100 output samples.
        // Once compensating, a delta of zero is passed on too, so it replaces the previous
        // correction at once.
        if (swr_set_compensation(resampler_, sync_.Delta(), sync_.CompensationDistance()) >= 0) compensating_ = true;
    }
}

// At 44100 Hz with endUs at one second and 43000 samples written, 1100 of silence follow; a source
// already at the end gets none.
void SyncedWriter::Finish(int64_t endUs) {
    ReleaseHeld();
    sync_.EndAt(endUs);
    FillSilenceUntil(endUs);
    queue_.Close();
}

void SyncedWriter::Resume(SwrContext* resampler) {
    ReleaseHeld();
    resampler_ = resampler;
    // The new resampler has had no correction yet; SourceSync keeps its delta, so the next
    // delivery hands over one that is not zero.
    compensating_ = false;
    sync_.Resume();
}

void SyncedWriter::WriteSilence(int64_t n) {
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<int64_t>(n, kSilenceBlockSamples));
        Write(silence_.planes, 0, chunk);
        n -= chunk;
    }
}

void SyncedWriter::OffsetPlanes(uint8_t* const* planes, int64_t offset, uint8_t** at) const {
    const int channels = encoder_.ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(encoder_.sample_fmt);
    // Bytes from one sample to the next within a plane: for stereo float, 4 in each of two planes,
    // or 8 in the single interleaved one.
    const size_t step = static_cast<size_t>(av_get_bytes_per_sample(encoder_.sample_fmt)) * (planar ? 1 : channels);
    for (int c = 0; c < (planar ? channels : 1) && c < AV_NUM_DATA_POINTERS; ++c)
        at[c] = planes[c] + static_cast<size_t>(offset) * step;
}

void SyncedWriter::Write(uint8_t* const* planes, int64_t offset, int64_t n) {
    if (n <= 0) return;
    uint8_t* at[AV_NUM_DATA_POINTERS] = {};
    OffsetPlanes(planes, offset, at);
    bool written;
    {
        std::lock_guard<std::mutex> lock(queue_.mutex);
        written = av_audio_fifo_write(queue_.fifo, reinterpret_cast<void**>(at), static_cast<int>(n)) >= n;
    }
    // The log goes to the host's stdout, which may block: never under the queue's lock.
    if (!written) Log("Could not write data to audio_fifo\n");
    queue_.dataCond.notify_one();
}

void SyncedWriter::ReleaseHeld() {
    if (!held_) return;
    // Several deliveries may be held, more than scratch_ takes at once; a failed read ends the
    // loop, which would otherwise spin.
    while (av_audio_fifo_size(held_) > 0) {
        const int n = av_audio_fifo_read(held_, reinterpret_cast<void**>(scratch_.planes), scratch_.capacity);
        if (n <= 0) break;
        Write(scratch_.planes, 0, n);
    }
}

}  // namespace sorvane
