#include "audio/speaker_capture.h"

#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {

bool OpenSpeakerDevice() {
    Log("OpenSpeakerDevice: system-sound recording is not available in this build\n");
    return false;
}

void SpeakerCapture(RecorderState* recorder) {
    if (!recorder->recordSpeaker) return;
}

}  // namespace sorvane
