#include "audio/audio_mux.h"

#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {

bool InitMixFilter() {
    Log("InitMixFilter: mixed recording is not available in this build\n");
    return false;
}

void AudioMux(RecorderState*) {}

}  // namespace sorvane
