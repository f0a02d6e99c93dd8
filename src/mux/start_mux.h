#pragma once

namespace sorvane {

struct RecorderState;

// The mux thread (detached, holding the library loaded: platform/library_thread.h),
// started by the first image, the same for every sound: starts and joins the
// capture threads, encodes and interleaves the picture with the audio bus's mix,
// drains the encoders, writes the trailer and ends the recording.
void StartMux(RecorderState* recorder);

}  // namespace sorvane
