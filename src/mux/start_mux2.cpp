/*
 * Passes the recording's mixQueue and a default-constructed CaptureThreads straight to
 * RecoverAfterFailure.
 */
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/start_mux.h"

namespace sorvane {

void StartMux2(RecorderState* recorder) {
    CaptureThreads none;
    RecoverAfterFailure(*recorder, &recorder->mixQueue, none);
}

}  // namespace sorvane
