#pragma once
#include "record/recorder_state.h"

struct AVFrame;

namespace sorvane {

// The speaker-only mode's stand-in for sound while the loopback has delivered
// nothing: whole seconds of catch-up once, then one block per audio step, each a
// block of `silence` (zeroed samples). Mux thread only.
void FillSilence(RecorderState& r, AudioQueue& queue, AVFrame* silence);

}  // namespace sorvane
