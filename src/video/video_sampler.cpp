#include "video/video_sampler.h"

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/lifecycle.h"
#include "video/one_pass_yuv.h"
#include "video/video_queue.h"
#include "video/window_to_yuv.h"

namespace sorvane {
namespace {

// How late a slot's picture may still reach the queue. A sampler held up by a busy
// machine catches up within it without losing frames; beyond it the slot is dropped
// and the next frame takes its own slot, so the file keeps the recording's length and
// the picture lags the sound by no more than this.
constexpr int64_t kLateSlotUs = 200000;
// How long the frame that closes the timeline may wait for room after Stop. The mux
// thread drains the queue then, one frame per 200 ms at most; the bound only guards
// against a mux thread that has stopped taking frames.
constexpr auto kClosingFrameWait = std::chrono::seconds(2);
// A host learns of dropped frames at most this often while they happen.
constexpr int64_t kDropReportUs = 1000000;

// A point on the recording's timeline (microseconds since the first image) as a
// deadline for waits on the steady clock.
VideoDeadline DeadlineAt(const Timeline& timeline, int64_t timelineUs) {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(timelineUs - timeline.ElapsedUs());
}

class DropReport {
public:
    explicit DropReport(VideoPart& v) : v_(v) { v_.droppedFrames = 0; }
    void Add(int64_t slots) {
        if (slots <= 0) return;
        v_.droppedFrames += slots;
        v_.stats->NoteDroppedByEncoder(slots);
        const int64_t now = NowUs();
        if (reported_ == 0 || now - reportedAt_ >= kDropReportUs) Report(now);
    }
    // The count reached since the last message, once the sampler ends.
    void Finish() {
        if (v_.droppedFrames != reported_) Report(NowUs());
    }

private:
    void Report(int64_t now) {
        reported_ = v_.droppedFrames;
        reportedAt_ = now;
        Log("video: %lld frames dropped, the encoder is behind real time\n", static_cast<long long>(reported_));
    }
    VideoPart& v_;
    int64_t reported_ = 0;
    int64_t reportedAt_ = 0;
};

}  // namespace

void SampleLatestImage(VideoPart& v, AVFrame* into, AVFrame* strip) {
    // Converting straight from the host's image costs about as much as copying it, so
    // SendImg waits no longer than before and a copy of the image is saved.
    std::lock_guard<std::mutex> lock(v.imageMutex);
    WindowToYuv(v.latestImage, v.srcWidth, v.bytesPerPixel, v.cropX, v.cropY, v.outWidth, v.outHeight,
                v.flip, into, strip);
}

void VideoSampler(VideoPart& v, const Lifecycle& life) {
    // libyuv's mirror pass cannot work in place: its conversion goes through a strip first.
    FramePtr strip;
    if (ColumnsMirrored(v.flip) && !OnePassYuvAvailable()) {
        strip.reset(av_frame_alloc());
        if (strip) {
            strip->width = v.outWidth;
            strip->height = kMirrorStripRows;
            strip->format = AV_PIX_FMT_YUV420P;
        }
        if (!strip || av_frame_get_buffer(strip.get(), 0) < 0) {
            Log("Failed to alloc buffer for frame!\n");
            v.videoQueue.Close();
            return;
        }
    }
    // Slot n is due at n / fps seconds: the encoder's time base.
    const auto dueUs = [&](int64_t slot) { return av_rescale(slot, 1000000, v.fps); };
    DropReport drops(v);

    int64_t slot = 0;
    int64_t lastQueued = -1;
    for (;;) {
        // While paused nothing enters the file; the next slot follows the last one.
        WaitWhilePaused(v, life);
        // No frame is stamped later than Stop's moment: the picture ends where the
        // recording does, and images pushed after it are not part of it.
        if (life.stopRequested && dueUs(slot) > life.timeline.StopUs()) break;
        if (life.stopRequested && !v.imagePending) {
            // Slots dropped at the very end would leave the picture shorter than the
            // recording: the next slot gets a frame, waiting for room while the mux
            // thread drains the queue.
            if (lastQueued + 1 >= slot) break;
            AVFrame* frame = NewVideoFrame(v);
            if (!frame) break;
            SampleLatestImage(v, frame, strip.get());
            if (PutVideoFrameBy(v, frame, slot, std::chrono::steady_clock::now() + kClosingFrameWait) == VideoPut::Late)
                drops.Add(1);
            break;
        }
        v.imagePending = false;
        AVFrame* frame = NewVideoFrame(v);
        if (!frame) {
            Log("Failed to alloc buffer for frame!\n");
            break;
        }
        SampleLatestImage(v, frame, strip.get());
        // The frame goes to the queue as it is: no copy of the picture on the way.
        const VideoPut put = PutVideoFrameBy(v, frame, slot, DeadlineAt(life.timeline, dueUs(slot) + kLateSlotUs));
        if (put == VideoPut::Closed) break;
        if (put == VideoPut::Late) drops.Add(1);
        if (put == VideoPut::Queued) lastQueued = slot;
        ++slot;
        // Slots whose time to be queued has passed are dropped without being sampled.
        const int64_t elapsedUs = life.timeline.ElapsedUs();
        if (elapsedUs > kLateSlotUs) {
            const int64_t firstInTime = av_rescale_rnd(elapsedUs - kLateSlotUs, v.fps, 1000000, AV_ROUND_UP);
            if (firstInTime > slot) {
                drops.Add(firstInTime - slot);
                slot = firstInTime;
            }
        }
        const int64_t nextDueUs = dueUs(slot);
        if (nextDueUs > elapsedUs) WaitForSlotOrStop(v, life, DeadlineAt(life.timeline, nextDueUs));
    }
    drops.Finish();
    v.videoQueue.Close();
}

}  // namespace sorvane
