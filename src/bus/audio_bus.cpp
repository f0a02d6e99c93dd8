/*
 * Sums one FIFO of planar float samples per lane into the caller's frame, with one mutex and one
 * condition variable between producers and reader. Write appends and wakes the waiters; TakeMixed
 * waits until ReadyLocked holds, then MixLocked drains each lane through the shared scratch block.
 * Create must succeed first, because the lane methods use the FIFOs without checking them. Closing
 * a lane keeps what it holds, so the reader drains that before it sees the end.
 */
#include "bus/audio_bus.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace sorvane {
namespace {

// Silence goes onto a lane from one block of this many samples (100 ms at 44.1 kHz).
constexpr int kSilenceBlockSamples = 4410;

// The frame's plane pointers moved on by `offset` samples.
void PlanesAt(AVFrame* frame, int offset, uint8_t* planes[AV_NUM_DATA_POINTERS]) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    // Packed samples interleave the channels, so a step spans them all. In planar float, an offset
    // of 1024 moves each plane by 4096 bytes.
    const size_t step = static_cast<size_t>(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
    for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p)
        planes[p] = frame->extended_data[0] && p < (planar ? channels : 1) ? frame->extended_data[p] + step * offset
                                                                           : nullptr;
}

}  // namespace

bool AudioBus::Create(int lanes, const BusFormat& format, int reserveSamples) {
    // Frees the FIFOs of an earlier Create before the lanes are made again, all open.
    Release();
    format_ = format;
    // The mix adds float samples; the encoder's format is planar float (audio_encoder.cpp).
    if (format.format != AV_SAMPLE_FMT_FLTP) return false;
    if (!scratch_.Allocate(format.channels, kAudioBlockSamples, format.format, 1) ||
        !silence_.Allocate(format.channels, kSilenceBlockSamples, format.format, 1))
        return false;
    // Filled once; writing to a FIFO copies from it, so all lanes share it.
    av_samples_set_silence(silence_.planes, 0, kSilenceBlockSamples, format.channels, format.format);
    lanes_.resize(static_cast<size_t>(lanes));
    for (Lane& lane : lanes_) {
        // The reserve is a starting size, not a limit: av_audio_fifo_write grows the FIFO when it
        // is full.
        lane.fifo = av_audio_fifo_alloc(format.format, format.channels, std::max(reserveSamples, 1));
        // Lanes made so far stay in lanes_ until Release, which skips the null one.
        if (!lane.fifo) return false;
    }
    return true;
}

void AudioBus::Release() {
    for (Lane& lane : lanes_)
        if (lane.fifo) av_audio_fifo_free(lane.fifo);
    lanes_.clear();
    scratch_.Free();
    silence_.Free();
}

void AudioBus::Write(int lane, uint8_t* const* planes, int n) {
    if (n <= 0) return;
    bool written;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Lane& l = lanes_[static_cast<size_t>(lane)];
        written = av_audio_fifo_write(l.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(planes)), n) >= n;
    }
    // The log goes to the host's stdout, which may block: never under the lock.
    if (!written) Log("Could not write data to audio_fifo\n");
    // Takes and DiscardUntil wait on the same condition with different predicates, so all are
    // woken.
    dataCond_.notify_all();
}

void AudioBus::WriteSilence(int lane, int64_t n) {
    while (n > 0) {
        // 10000 samples go out as 4410, 4410 and 1180. The lock is taken per chunk, so the reader
        // can mix in between.
        const int chunk = static_cast<int>(std::min<int64_t>(n, kSilenceBlockSamples));
        Write(lane, silence_.planes, chunk);
        n -= chunk;
    }
}

void AudioBus::Close(int lane) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lanes_[static_cast<size_t>(lane)].closed = true;
    }
    dataCond_.notify_all();
}

// The caller holds mutex_. Closed lanes never hold up a take, and without lanes this is true at
// once.
bool AudioBus::ReadyLocked(int want) const {
    for (const Lane& l : lanes_)
        if (!l.closed && av_audio_fifo_size(l.fifo) < want) return false;
    return true;
}

bool AudioBus::Ready(int want) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadyLocked(want);
}

void AudioBus::MixLocked(AVFrame* frame, int offset, int n, AVFrame* const* laneFrames) {
    uint8_t* out[AV_NUM_DATA_POINTERS];
    PlanesAt(frame, offset, out);
    av_samples_set_silence(out, 0, n, format_.channels, format_.format);
    // Closed lanes still count in the gain, so the others do not jump in level when one ends. With
    // two lanes, 0.8 and 0.4 mix to 0.6.
    const float gain = lanes_.size() > 1 ? 1.0f / static_cast<float>(lanes_.size()) : 1.0f;
    for (size_t lane = 0; lane < lanes_.size(); ++lane) {
        Lane& l = lanes_[lane];
        // Reading removes the samples from the lane; an error counts as nothing read.
        const int got = std::max(0, av_audio_fifo_read(l.fifo, reinterpret_cast<void**>(scratch_.planes), n));
        if (laneFrames) {
            uint8_t* alone[AV_NUM_DATA_POINTERS];
            PlanesAt(laneFrames[lane], offset, alone);
            // Copied before the gain is applied, so a lane's own track keeps its full level.
            av_samples_copy(alone, scratch_.planes, 0, 0, got, format_.channels, format_.format);
            av_samples_set_silence(alone, got, n - got, format_.channels, format_.format);
        }
        // What a closed lane lacks stays silence.
        for (int c = 0; c < format_.channels; ++c) {
            float* to = reinterpret_cast<float*>(out[c]);
            const float* from = reinterpret_cast<const float*>(scratch_.planes[c]);
            for (int i = 0; i < got; ++i) to[i] += gain * from[i];
        }
    }
}

AudioBus::Take AudioBus::TakeMixed(AVFrame* frame, int offset, int want, int patienceMs, int* got,
                                   AVFrame* const* laneFrames) {
    *got = 0;
    // Each lane is read through scratch_, so a larger request is cut to its capacity. Samples is
    // judged against the cut figure; callers must go by *got.
    want = std::min(want, scratch_.capacity);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return ReadyLocked(want); };
    if (patienceMs < 0)
        dataCond_.wait(lock, ready);
    else if (!dataCond_.wait_for(lock, std::chrono::milliseconds(patienceMs), ready))
        return Take::Late;
    // Every lane is ready: an open one holds `want`; the rest are closed.
    int n = lanes_.empty() ? want : 0;
    bool open = false;
    for (const Lane& l : lanes_) {
        // With both lanes closed, 300 and 700 samples left and 1024 wanted, n is 700: the shorter
        // lane adds nothing after its 300, and the take is Ended.
        n = std::max(n, std::min(want, av_audio_fifo_size(l.fifo)));
        open = open || !l.closed;
    }
    if (open) n = want;
    MixLocked(frame, offset, n, laneFrames);
    *got = n;
    // Closed lanes that still hold exactly `want` give Samples; the next take gives Ended with
    // *got at 0.
    return n == want ? Take::Samples : Take::Ended;
}

void AudioBus::WakeReaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    dataCond_.notify_all();
}

void AudioBus::DiscardUntil(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto anyHeld = [&] {
        for (const Lane& l : lanes_)
            if (av_audio_fifo_size(l.fifo) > 0) return true;
        return false;
    };
    for (;;) {
        // Emptied before the flag is tested, so what arrived up to the stop is dropped too. The
        // wait releases the lock, letting producers go on writing.
        for (Lane& l : lanes_) av_audio_fifo_reset(l.fifo);
        if (stop) break;
        dataCond_.wait(lock, [&] { return stop.load() || anyHeld(); });
    }
}

void AudioBus::Silence(AVFrame* frame, int from, int to) {
    if (to <= from) return;
    av_samples_set_silence(frame->extended_data, from, to - from, frame->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(frame->format));
}

void AudioBus::DiscardAndClose() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied and closed under one lock, so a take never finds a closed lane with leftovers;
        // the next one ends with no samples.
        for (Lane& l : lanes_) {
            av_audio_fifo_reset(l.fifo);
            l.closed = true;
        }
    }
    dataCond_.notify_all();
}

}  // namespace sorvane
