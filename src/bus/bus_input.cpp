/*
 * Carries out the plans sync_ makes for one source: silence in front, a cut, a hold, or a plain
 * write to the lane. Sound in doubt waits in held_ and must reach the lane before anything later,
 * so the paths that write or change the timing release it first. Prepare has to succeed before the
 * first Deliver, which may need held_.
 */
#include "bus/bus_input.h"

#include <algorithm>

#include "core/log.h"

namespace sorvane {
namespace {

// Both the first size of held_, which grows on demand, and the block in which ReleaseHeld empties
// it.
constexpr int kHeldBlockSamples = 4410;

}  // namespace

BusInput::BusInput(AudioBus& bus, int lane, const char* name, bool reportLateStart)
    : bus_(bus), lane_(lane), name_(name), reportLateStart_(reportLateStart), format_(bus.format()),
      sync_(bus.format().rate) {}

BusInput::~BusInput() {
    if (held_) av_audio_fifo_free(held_);
}

bool BusInput::Prepare() {
    if (!scratch_.Allocate(format_.channels, kHeldBlockSamples, format_.format, 1)) return false;
    if (!held_) held_ = av_audio_fifo_alloc(format_.format, format_.channels, kHeldBlockSamples);
    return held_ != nullptr;
}

void BusInput::CountInto(SourceCounters* counters) {
    counters_ = counters;
    if (!counters) return;
    counters->rate = format_.rate;
    counters->present = true;
}

void BusInput::NoteFirstSound(int n, int64_t nowUs) {
    heard_ = true;
    // The delivery's sound began its own length before it arrived.
    const int64_t startUs = std::max<int64_t>(0, nowUs - static_cast<int64_t>(n) * 1000000 / format_.rate);
    RecordingStats::NoteFirstSound(counters_, startUs);
    // At 44100 Hz, 441 samples arriving at 300000 us began at 290000 us, which is past
    // kLateStartUs and logged as 0.29 s.
    if (reportLateStart_ && startUs > kLateStartUs)
        Log("%s: first sound %.2f s after the picture started; silence before it\n", name_, startUs / 1e6);
}

void BusInput::Deliver(uint8_t* const* planes, int n, int64_t nowUs) {
    if (n <= 0) return;
    if (!heard_) NoteFirstSound(n, nowUs);
    if (idle_) {
        // Sound after an idle stretch has its own latency: measured afresh rather than
        // chased with a pitch correction.
        idle_ = false;
        ReleaseHeld();
        // Makes the next delivery count as a first one, placed at once without a hold and followed
        // by a new settling period.
        sync_.Resume();
    }
    // The plan's samples already count as written in sync_, even when held, so they must all reach
    // held_ or the lane.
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
        // A source running ahead loses the front of its delivery: with n 1000 and skip 200,
        // samples 200 to 999 are written.
        Write(planes, plan.skip, plan.keep);
    }
    // A resampler that never needed a correction is left alone: turning compensation
    // on makes it filter even at equal rates.
    if (resampler_ && (sync_.Delta() != 0 || compensating_)) {
        if (swr_set_compensation(resampler_, sync_.Delta(), sync_.CompensationDistance()) >= 0) compensating_ = true;
    }
}

void BusInput::KeepTime(int64_t nowUs) {
    const int64_t behindUs = nowUs - sync_.Written() * 1000000 / format_.rate;
    if (behindUs <= kStallUs) return;
    // With one second written and nowUs at 1300000, the lag of 300000 exceeds kStallUs, so silence
    // goes up to 1250000: 11025 samples at 44100 Hz.
    FillSilenceUntil(nowUs - kFillBehindUs);
    idle_ = true;
}

void BusInput::Finish(int64_t endUs) {
    ReleaseHeld();
    sync_.EndAt(endUs);
    FillSilenceUntil(endUs);
    // Closed last: a take could otherwise see the end before the padding is in.
    bus_.Close(lane_);
}

void BusInput::Resume(SwrContext* resampler) {
    // Held sound came before the interruption, so it goes out ahead of what the new resampler
    // delivers.
    ReleaseHeld();
    resampler_ = resampler;
    // No correction has been handed to this resampler yet.
    compensating_ = false;
    idle_ = false;
    sync_.Resume();
}

void BusInput::OffsetPlanes(uint8_t* const* planes, int64_t offset, uint8_t** at) const {
    const bool planar = av_sample_fmt_is_planar(format_.format);
    const size_t step =
        static_cast<size_t>(av_get_bytes_per_sample(format_.format)) * (planar ? 1 : format_.channels);
    for (int c = 0; c < (planar ? format_.channels : 1) && c < AV_NUM_DATA_POINTERS; ++c)
        at[c] = planes[c] + static_cast<size_t>(offset) * step;
}

void BusInput::Write(uint8_t* const* planes, int64_t offset, int64_t n) {
    if (n <= 0) return;
    uint8_t* at[AV_NUM_DATA_POINTERS] = {};
    OffsetPlanes(planes, offset, at);
    bus_.Write(lane_, at, static_cast<int>(n));
}

void BusInput::ReleaseHeld() {
    if (!held_) return;
    while (av_audio_fifo_size(held_) > 0) {
        const int n = av_audio_fifo_read(held_, reinterpret_cast<void**>(scratch_.planes), scratch_.capacity);
        // A failed read leaves the size unchanged, and the loop would never end.
        if (n <= 0) break;
        Write(scratch_.planes, 0, n);
    }
}

}  // namespace sorvane
