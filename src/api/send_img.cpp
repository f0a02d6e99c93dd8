#include <functional>
#include <system_error>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "record/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/start_mux.h"
#include "core/clock.h"
#include "platform/library_thread.h"
#include "video/video_sampler.h"

using namespace sorvane;

namespace {

// The first image: header, start time, the sampler and the mux thread.
void StartRecording(RecorderState& r, const char* timecode) {
    r.life.done = false;
    if (timecode) {
        av_dict_free(&r.out.output->metadata);
        av_dict_set(&r.out.output->metadata, "timecode", timecode, 0);
    }
    // Init's trial header makes a refusal here rare; if it comes, the mux thread takes
    // the failure path at once, so Stop and IsDone still end the recording.
    const int header = avformat_write_header(r.out.output, nullptr);
    r.life.headerWritten = header >= 0;
    if (header < 0) Log("Could not write the %s header: %s\n", r.out.output->oformat->name, AvErrorText(header).c_str());
    recordingStartTime = NowUs();
    // Until the loopback thread stores its own reading, the silence fill counts from here.
    r.sound.speakerStartClock = ClockMs();
    r.life.started = true;

    try {
        r.video.samplerThread = std::thread(VideoSampler, std::ref(r.video), std::cref(r.life));
    } catch (const std::system_error&) {
        Log("Failed to start the recording threads!\n");
        r.life.stopRequested = true;
        CaptureThreads none;
        RecoverAfterFailure(r, nullptr, none);
        return;
    }
    void (*const mux)(void*) = r.life.mode == RecordMode::MicAndSpeaker
                                   ? +[](void* recorder) { StartMux2(static_cast<RecorderState*>(recorder)); }
                                   : +[](void* recorder) { StartMux(static_cast<RecorderState*>(recorder)); };
    if (!StartLibraryThread(mux, &r)) {
        Log("Failed to start the recording threads!\n");
        r.life.stopRequested = true;
        CaptureThreads none;
        RecoverAfterFailure(r, nullptr, none);
    }
}

void SendImage(const unsigned char* image, const char* timecode, bool withTimecode) {
    RecorderState& r = gRecorder;
    if (r.life.stopRequested) {
        Log("waiting for flushing after stop ...\n");
        return;
    }
    if (!r.life.started && !r.life.prepared) {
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
    if (!r.life.started) {
        std::lock_guard<std::mutex> lock(r.life.mutex);
        // Stop may have ended the prepared recording meanwhile.
        if (!r.life.started && r.life.prepared && !r.life.stopRequested) StartRecording(r, timecode);
    }
}

}  // namespace

extern "C" SORVANE_API void SendImg(const unsigned char* image) { SendImage(image, nullptr, false); }

extern "C" SORVANE_API void SendImgWithTimeCode(const unsigned char* image, const char* timecode) {
    SendImage(image, timecode, true);
}
