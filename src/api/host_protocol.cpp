#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/ffmpeg.h"
#include "core/recorder_state.h"

using namespace sorvane;

namespace {

// The local file behind an output name, or "" for URLs of other protocols.
std::string LocalFilePath(const std::string& output) {
    const char* protocol = avio_find_protocol_name(output.c_str());
    if (!protocol || std::strcmp(protocol, "file") != 0) return "";
    return output.rfind("file:", 0) == 0 ? output.substr(5) : output;
}

// Stop before the first image: nothing was recorded, so the prepared recording is
// released at once instead of waiting for threads that never started. The file Init
// created holds no header; an empty one is removed rather than left as a broken video.
void EndPreparedRecording(RecorderState& r) {
    const bool opened = r.output && r.output->pb;
    const std::string path = opened ? LocalFilePath(r.outputPath) : "";
    r.EndRecordingQuietly();
    struct stat info {};
    if (!path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        unlink(path.c_str());
    r.MarkDone();
}

}  // namespace

extern "C" SORVANE_API void Stop(void) {
    RecorderState& r = gRecorder;
    {
        std::lock_guard<std::mutex> lock(r.lifecycleMutex);
        if (!r.started) {
            if (r.prepared) EndPreparedRecording(r);
            return;
        }
    }
    r.videoFrameBytes = 0;
    r.audioFrameSamples = 0;
    r.stopRequested = true;
    r.speakerStarted = true;
    if (Event* event = r.samplesReadyEvent.load()) event->Set();
    for (VideoQueue* q : {&r.videoQueue}) {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->dataCond.notify_all();
    }
    for (AudioQueue* q : {&r.micQueue, &r.speakerQueue, &r.mixQueue}) {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->dataCond.notify_all();
    }
}

extern "C" SORVANE_API bool IsDone(void) { return gRecorder.done.load(std::memory_order_acquire); }

extern "C" SORVANE_API void SetTimeStampCallback(TimeStampCallback callback) { gRecorder.timeStampCallback = callback; }
