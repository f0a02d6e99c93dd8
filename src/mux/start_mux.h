#pragma once

namespace sorvane {

struct RecorderState;

// The mux thread (detached, holding the library loaded: platform/library_thread.h),
// started by the first image: starts and joins the capture threads, encodes and
// interleaves the picture with one audio queue, drains the encoders, writes the
// trailer and ends the recording. StartMux serves the modes with one or no sound
// source (it reads micQueue or speakerQueue); StartMux2 the mixed mode (it reads
// mixQueue in blocks of mixFrameSamples and owns the mixer).
void StartMux(RecorderState* recorder);
void StartMux2(RecorderState* recorder);

}  // namespace sorvane
