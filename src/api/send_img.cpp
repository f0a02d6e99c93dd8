#include <system_error>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/start_mux.h"
#include "platform/clock.h"
#include "video/video_sampler.h"

using namespace sorvane;

namespace {

// The first image: header, start time, the sampler and the mux thread.
void StartRecording(RecorderState& r, const char* timecode) {
    r.done = false;
    if (timecode) {
        av_dict_free(&r.output->metadata);
        av_dict_set(&r.output->metadata, "timecode", timecode, 0);
    }
    // Init's trial header makes a refusal here rare; if it comes, the mux thread takes
    // the failure path at once, so Stop and IsDone still end the recording.
    const int header = avformat_write_header(r.output, nullptr);
    r.headerWritten = header >= 0;
    if (header < 0) Log("Could not write the %s header: %s\n", r.output->oformat->name, AvErrorText(header).c_str());
    recordingStartTime = av_gettime();
    // Until the loopback thread stores its own reading, the silence fill counts from here.
    r.speakerStartClock = ClockMs();
    r.samplerEnded = false;
    r.started = true;

    try {
        r.samplerThread = std::thread(VideoSampler, &r);
    } catch (const std::system_error&) {
        Log("Failed to start the recording threads!\n");
        r.samplerEnded = true;
        r.stopRequested = true;
        CaptureThreads none;
        RecoverAfterFailure(r, nullptr, none);
        return;
    }
    try {
        std::thread(r.modeMicAndSpeaker ? StartMux2 : StartMux, &r).detach();
    } catch (const std::system_error&) {
        Log("Failed to start the recording threads!\n");
        r.stopRequested = true;
        CaptureThreads none;
        RecoverAfterFailure(r, nullptr, none);
    }
}

void SendImage(const unsigned char* image, const char* timecode, bool withTimecode) {
    RecorderState& r = gRecorder;
    if (r.stopRequested) {
        Log("waiting for flushing after stop ...\n");
        return;
    }
    if (!r.started && !r.prepared) {
        Log("SendImg: no recording is prepared; call Init first\n");
        return;
    }
    if (!image) {
        Log("SendImg: image is null\n");
        return;
    }
    if (withTimecode && !timecode) {
        Log("SendImgWithTimeCode: timecode is null\n");
        return;
    }
    StoreImage(image);
    if (!r.started) {
        std::lock_guard<std::mutex> lock(r.lifecycleMutex);
        // Stop may have ended the prepared recording meanwhile.
        if (!r.started && r.prepared && !r.stopRequested) StartRecording(r, timecode);
    }
}

}  // namespace

extern "C" SORVANE_API void SendImg(const unsigned char* image) { SendImage(image, nullptr, false); }

extern "C" SORVANE_API void SendImgWithTimeCode(const unsigned char* image, const char* timecode) {
    SendImage(image, timecode, true);
}
