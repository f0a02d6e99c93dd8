#include "sync/silence_fill.h"

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/log.h"

namespace sorvane {

void FillSilence(AudioQueue& queue, const AVFrame& silence, int32_t blockSamples, int sampleRate, int32_t waitStartMs,
                 bool& primed) {
    if (blockSamples <= 0) return;  // Stop is under way
    auto writeBlock = [&] {
        bool written;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            written = av_audio_fifo_write(queue.fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(silence.data)), blockSamples) >=
                      blockSamples;
        }
        if (!written) Log("Could not write data to audio_fifo\n");  // outside the lock: stdout may block
    };
    if (!primed) {
        const int32_t elapsedSeconds = (ClockMs() - waitStartMs) / 1000;
        // Part seconds are dropped before the block count: 2700 ms at 44100 Hz with blocks of 1024
        // gives 2 s, 88200 / 1024 = 86 blocks, and the regular one makes 87.
        const int64_t blocks = static_cast<int64_t>(elapsedSeconds) * sampleRate / blockSamples;
        for (int64_t i = 0; i < blocks; ++i) writeBlock();
        primed = true;
    }
    writeBlock();
}

}  // namespace sorvane
