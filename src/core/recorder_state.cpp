#include "core/recorder_state.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "platform/clock.h"

namespace sorvane {

RecorderState gRecorder;
std::atomic<int64_t> recordingStartTime{0};
MicParamCache micParamCache;

RecorderState::RecorderState() {
    avdevice_register_all();
}

RecorderState::~RecorderState() {
    if (started.load() && !done.load(std::memory_order_acquire)) {
        // Unloaded mid-recording: finish the file if the threads manage within a bound.
        ::Stop();
        constexpr int kFinishWaitMs = 10000;
        for (int waited = 0; waited < kFinishWaitMs && !done.load(std::memory_order_acquire); waited += 10)
            SleepMs(10);
        if (!done.load(std::memory_order_acquire)) {
            // The threads still use the record; leaving it to the process is safer than freeing it.
            if (samplerThread.joinable()) samplerThread.detach();
            return;
        }
    }
    if (samplerThread.joinable()) samplerThread.join();
    ReleaseRecorder();
}

}  // namespace sorvane
