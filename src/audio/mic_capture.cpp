#include "audio/mic_capture.h"

#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {

bool OpenMicrophoneDevice() {
    Log("OpenMicrophoneDevice: microphone recording is not available in this build\n");
    return false;
}

void MicCapture(RecorderState* recorder) {
    if (recorder->micName.empty()) return;
}

}  // namespace sorvane
