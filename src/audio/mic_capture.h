#pragma once

namespace sorvane {

struct RecorderState;

// Opens gRecorder.micName and builds its resampler. Host thread, during Init.
bool OpenMicrophoneDevice();

// Thread body: microphone packets into micQueue until Stop. Ends at once without a microphone.
void MicCapture(RecorderState* recorder);

}  // namespace sorvane
