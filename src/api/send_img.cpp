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
#include "output/output_format.h"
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

// Each output's header. One that fails is given up with its status and a message
// naming it; headerWritten tells whether any output is left.
void WriteOutputHeaders(RecorderState& r) {
    bool any = false;
    for (auto& target : r.out.targets) {
        const int header = WriteOutputHeader(*target, target->context);
        target->headerWritten = header >= 0;
        any = any || target->headerWritten;
        if (header >= 0) continue;
        target->ended = true;
        target->figures->status = WriteFailureStatus(header, target->path);
        r.life.NoteFailure(target->figures->status);
        Log("Could not write the %s header: %s\n", target->context->oformat->name, AvErrorText(header).c_str());
    }
    r.life.headerWritten = any;
    if (!any) return;
    for (const auto& target : r.out.targets)
        if (target->ended)
            Log("Output ended: %s (output %d); the other outputs go on\n",
                OutputNameForMessages(target->path).c_str(), static_cast<int>(target->index) + 1);
}

// The first image: header, start time, the sampler and the mux thread. Called and
// returns with life.mutex held by `lock`; the failure path ends the recording without it.
void StartRecording(RecorderState& r, const char* timecode, std::unique_lock<std::mutex>& lock) {
    r.life.ClearDone();
    if (timecode) {
        for (auto& target : r.out.targets) {
            av_dict_free(&target->context->metadata);
            av_dict_set(&target->context->metadata, "timecode", timecode, 0);
        }
    }
    // Init's trial header makes a refusal here rare; if it comes, that output is
    // given up and the others go on; with none left the mux thread takes the failure
    // path at once, so Stop and IsDone still end the recording.
    {
        // Without life.mutex: Stop must not wait for a peer that takes its time.
        const HeaderWithoutLock unlocked(r.life, lock);
        WriteOutputHeaders(r);
    }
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
