#pragma once

namespace sorvane {

struct RecorderState;

// Mux thread body for the modes with one or no sound source (detached).
void StartMux(RecorderState* recorder);
// Mux thread body for microphone and system sound mixed (detached).
void StartMux2(RecorderState* recorder);

}  // namespace sorvane
