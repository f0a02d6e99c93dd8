/*
 * Moves samples from an AudioQueue into an AVFrame and pads frames with silence. A take waits on
 * dataCond until the queue holds enough or is closed, reads once under the mutex, then signals
 * spaceCond with the lock released. AudioReady tests the same condition without waiting.
 */
#include "mux/audio_take.h"

#include <chrono>

#include "core/ffmpeg.h"

namespace sorvane {
namespace {

// The frame's plane pointers moved on by `offset` samples.
void PlanesAt(AVFrame* frame, int offset, uint8_t* planes[AV_NUM_DATA_POINTERS]) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    // Packed formats interleave the channels in one plane, so one sample spans them all: stereo
    // s16 moves 2 * 2 = 4 bytes per sample, while planar stereo s16 moves 2 in each plane.
    const size_t step = static_cast<size_t>(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
    for (int p = 0; p < AV_NUM_DATA_POINTERS; ++p)
        planes[p] = frame->extended_data[0] && p < (planar ? channels : 1) ? frame->extended_data[p] + step * offset
                                                                           : nullptr;
}

}  // namespace

bool AudioReady(AudioQueue& queue, int want) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.closed || av_audio_fifo_size(queue.fifo) >= want;
}

AudioTake TakeAudioSamples(AudioQueue& queue, AVFrame* frame, int offset, int want, int patienceMs, int* got) {
    *got = 0;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        const auto ready = [&] { return av_audio_fifo_size(queue.fifo) >= want || queue.closed; };
        // With a patience of 0, samples already there are still read: wait_for tests ready before
        // it reports a timeout.
        if (patienceMs < 0)
            queue.dataCond.wait(lock, ready);
        else if (!queue.dataCond.wait_for(lock, std::chrono::milliseconds(patienceMs), ready))
            return AudioTake::Late;
        const int held = av_audio_fifo_size(queue.fifo);
        uint8_t* planes[AV_NUM_DATA_POINTERS];
        PlanesAt(frame, offset, planes);
        // Only a closed queue can hold less here: held 300 and want 1024 reads 300 and returns
        // Ended.
        const int n = held < want ? held : want;
        *got = n > 0 ? av_audio_fifo_read(queue.fifo, reinterpret_cast<void**>(planes), n) : 0;
        if (*got < 0) *got = 0;
    }
    queue.spaceCond.notify_one();
    return *got == want ? AudioTake::Samples : AudioTake::Ended;
}

void SilenceSamples(AVFrame* frame, int from, int to) {
    if (to <= from) return;
    av_samples_set_silence(frame->extended_data, from, to - from, frame->ch_layout.nb_channels,
                           static_cast<AVSampleFormat>(frame->format));
}

}  // namespace sorvane
