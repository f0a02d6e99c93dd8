#pragma once
// The mux thread's reads from an audio queue. Mux thread only.
#include "record/recorder_state.h"

struct AVFrame;

namespace sorvane {

enum class AudioTake {
    Samples,  // `want` samples were read
    Ended,    // the queue is closed; what was left (fewer than `want`) was read
    Late,     // `patienceMs` passed first: nothing was read
};

// Waits until the queue holds `want` samples or is closed (its producer has
// written everything it will), for at most `patienceMs` when that is not negative,
// and reads up to `want` samples into frame's planes from sample `offset` on. *got
// is the number read.
AudioTake TakeAudioSamples(AudioQueue& queue, AVFrame* frame, int offset, int want, int patienceMs, int* got);

// The queue holds `want` samples or is closed: a take would not wait.
bool AudioReady(AudioQueue& queue, int want);

// Zeroes frame's samples [from, to).
void SilenceSamples(AVFrame* frame, int from, int to);

}  // namespace sorvane
