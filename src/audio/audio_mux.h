#pragma once

namespace sorvane {

struct RecorderState;

// Builds the graph that mixes microphone and system sound. Host thread, during Init.
bool InitMixFilter();

// Thread body: pairs of blocks from micQueue and speakerQueue, mixed, into mixQueue.
void AudioMux(RecorderState* recorder);

}  // namespace sorvane
