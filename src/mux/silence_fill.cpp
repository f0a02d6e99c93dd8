/*
 * Writes blocks of silence into an audio queue: the first call also makes up for the whole seconds
 * since speakerStartClock, and later calls add one block each.
 */
#include "mux/silence_fill.h"

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/clock.h"

namespace sorvane {

void FillSilence(RecorderState& r, AudioQueue& queue, AVFrame* silence) {
    const int32_t blockSamples = r.sound.audioFrameSamples;
    if (blockSamples <= 0) return;  // Stop is under way
    auto writeBlock = [&] {
        bool written;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            written = av_audio_fifo_write(queue.fifo, reinterpret_cast<void**>(silence->data), blockSamples) >= blockSamples;
        }
        if (!written) Log("Could not write data to audio_fifo\n");  // outside the lock: stdout may block
    };
    if (!r.out.silencePrimed) {
        const int32_t elapsedSeconds = (ClockMs() - r.sound.speakerStartClock.load()) / 1000;
        // Rounded down to whole blocks: 3 s at 48000 Hz in blocks of 1024 gives 144000 / 1024 =
        // 140. The 64-bit product matters in long waits, since 48000 times the seconds passes 32
        // bits after about 12 hours.
        const int64_t blocks = static_cast<int64_t>(elapsedSeconds) * r.out.audio.encoder->sample_rate / blockSamples;
        for (int64_t i = 0; i < blocks; ++i) writeBlock();
        r.out.silencePrimed = true;
    }
    writeBlock();
}

}  // namespace sorvane
