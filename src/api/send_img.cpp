#include <atomic>
#include <functional>
#include <system_error>
#include <utility>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "record/recorder_state.h"
#include "mux/mux_steps.h"
#include "mux/start_mux.h"
#include "output/write_failure.h"
#include "output/output_io.h"
#include "core/clock.h"
#include "platform/library_thread.h"
#include "video/video_sampler.h"

using namespace sorvane;

namespace {

// A host that misuses the exports in a loop hears of it once per recording, not once
// a call. Set by any host thread, cleared by Init.
struct MisuseNotes {
    std::atomic<bool> afterStop{false}, notPrepared{false}, nullImage{false}, nullTimecode{false};
};
MisuseNotes gSaid;

void SayOnce(std::atomic<bool>& said, const char* message) {
    if (!said.exchange(true)) Log("%s", message);
}

// The header is written without life.mutex, which Stop takes: a peer that takes its
// time must not hold Stop. `started` is set first, so that Init and another image
// refuse meanwhile; a Stop meanwhile is noted and carried out once it is written.
class HeaderWithoutLock {
public:
    HeaderWithoutLock(Lifecycle& life, std::unique_lock<std::mutex>& lock) : life_(life), lock_(lock) {
        life_.started = true;
        life_.writingHeader = true;
        life_.stopDuringHeader = false;
        lock_.unlock();
    }
    ~HeaderWithoutLock() {
        lock_.lock();
        life_.writingHeader = false;
    }

private:
    Lifecycle& life_;
    std::unique_lock<std::mutex>& lock_;
};

// The first image: header, start time, the sampler and the mux thread. Called and
// returns with life.mutex held by `lock`; the failure path ends the recording without it.
void StartRecording(RecorderState& r, const char* timecode, std::unique_lock<std::mutex>& lock) {
    r.life.ClearDone();
    if (timecode) {
        av_dict_free(&r.out.output->metadata);
        av_dict_set(&r.out.output->metadata, "timecode", timecode, 0);
    }
    // Init's trial header makes a refusal here rare; if it comes, the mux thread takes
    // the failure path at once, so Stop and IsDone still end the recording.
    int header = 0;
    {
        // Without life.mutex: Stop must not wait for a peer that takes its time.
        const HeaderWithoutLock unlocked(r.life, lock);
        header = WriteOutputHeader(r.out, r.out.output);
    }
    r.life.headerWritten = header >= 0;
    if (header < 0) r.life.NoteFailure(WriteFailureStatus(header, r.out.outputPath));
    if (header < 0) Log("Could not write the %s header: %s\n", r.out.output->oformat->name, AvErrorText(header).c_str());
    r.life.timeline.Begin();
    r.life.started = true;
    r.life.MarkRecorded();

    try {
        r.video.samplerThread = std::thread(VideoSampler, std::ref(r.video), std::cref(r.life));
    } catch (const std::system_error&) {
        Log("Failed to start the recording threads!\n");
        r.life.stopRequested = true;
        CaptureThreads none;
        lock.unlock();
        RecoverAfterFailure(r, none);
        return;
    }
    if (!StartLibraryThread([](void* recorder) { StartMux(static_cast<RecorderState*>(recorder)); }, &r)) {
        Log("Failed to start the recording threads!\n");
        r.life.stopRequested = true;
        CaptureThreads none;
        lock.unlock();
        RecoverAfterFailure(r, none);
        return;
    }
    if (std::exchange(r.life.stopDuringHeader, false)) r.RequestStop();
}

void SendImage(const unsigned char* image, const char* timecode, bool withTimecode) {
    RecorderState& r = gRecorder;
    if (r.life.stopRequested) {
        SayOnce(gSaid.afterStop, "waiting for flushing after stop ...\n");
        return;
    }
    if (!r.life.started && !r.life.prepared) {
        SayOnce(gSaid.notPrepared, "SendImg: no recording is prepared; call Init first\n");
        return;
    }
    if (!image) {
        SayOnce(gSaid.nullImage, "SendImg: image is null\n");
        return;
    }
    if (withTimecode && !timecode) {
        SayOnce(gSaid.nullTimecode, "SendImgWithTimeCode: timecode is null\n");
        return;
    }
    StoreImage(image);
    ++r.stats.imagesReceived;
    if (!r.life.started) {
        // The header's lines reach the host's callback after the lock: it may call Stop.
        const HostLogAfterLocks afterLock;
        std::unique_lock<std::mutex> lock(r.life.mutex);
        // Stop may have ended the prepared recording meanwhile.
        if (!r.life.started && r.life.prepared && !r.life.stopRequested) StartRecording(r, timecode, lock);
    }
}

}  // namespace

void sorvane::ResetMisuseNotes() {
    gSaid.afterStop = gSaid.notPrepared = gSaid.nullImage = gSaid.nullTimecode = false;
}

extern "C" SORVANE_API void SendImg(const unsigned char* image) { SendImage(image, nullptr, false); }

extern "C" SORVANE_API void SendImgWithTimeCode(const unsigned char* image, const char* timecode) {
    SendImage(image, timecode, true);
}
