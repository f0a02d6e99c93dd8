#pragma once
// The speaker-only mode's stand-in for sound while the loopback has delivered
// nothing: whole seconds of catch-up once, then one block per audio step. Mux
// thread only.
#include <cstdint>

#include "core/sample_queue.h"

struct AVFrame;

namespace sorvane {

// Writes blocks of `silence` (zeroed samples, at least blockSamples of them) into
// queue. The first call (primed false) also writes the whole seconds at sampleRate
// that have passed since waitStartMs on ClockMs, the moment the loopback began to
// wait for its first sound, and sets primed. Nothing while blockSamples is not
// positive (Stop is under way).
void FillSilence(AudioQueue& queue, const AVFrame& silence, int32_t blockSamples, int sampleRate, int32_t waitStartMs,
                 bool& primed);

}  // namespace sorvane
