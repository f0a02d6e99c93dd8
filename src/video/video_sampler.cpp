#include "video/video_sampler.h"

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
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
VideoDeadline DeadlineAt(int64_t timelineUs) {
    const int64_t nowUs = av_gettime() - recordingStartTime;
    return std::chrono::steady_clock::now() + std::chrono::microseconds(timelineUs - nowUs);
}

class DropReport {
public:
    explicit DropReport(RecorderState& r) : r_(r) { r_.droppedFrames = 0; }
    void Add(int64_t slots) {
        if (slots <= 0) return;
        r_.droppedFrames += slots;
        const int64_t now = av_gettime();
        if (reported_ == 0 || now - reportedAt_ >= kDropReportUs) Report(now);
    }
    // The count reached since the last message, once the sampler ends.
    void Finish() {
        if (r_.droppedFrames != reported_) Report(av_gettime());
    }

private:
    void Report(int64_t now) {
        reported_ = r_.droppedFrames;
        reportedAt_ = now;
        Log("video: %lld frames dropped, the encoder is behind real time\n", static_cast<long long>(reported_));
    }
    RecorderState& r_;
    int64_t reported_ = 0;
    int64_t reportedAt_ = 0;
};

}  // namespace

void SampleLatestImage(RecorderState& r, AVFrame* into, AVFrame* strip) {
    // Converting straight from the host's image costs about as much as copying it, so
    // SendImg waits no longer than before and a copy of the image is saved.
    std::lock_guard<std::mutex> lock(r.imageMutex);
    WindowToYuv(r.latestImage, r.srcWidth, r.bytesPerPixel, r.cropX, r.cropY, r.outWidth, r.outHeight,
                OrientationOf(r.flip), into, strip);
}

void VideoSampler(RecorderState* recorder) {
    RecorderState& r = *recorder;
    // libyuv's mirror pass cannot work in place: its conversion goes through a strip first.
    FramePtr strip;
    if (OrientationOf(r.flip).mirrored && !OnePassYuvAvailable()) {
        strip.reset(av_frame_alloc());
        if (strip) {
            strip->width = r.outWidth;
            strip->height = kMirrorStripRows;
            strip->format = AV_PIX_FMT_YUV420P;
        }
        if (!strip || av_frame_get_buffer(strip.get(), 0) < 0) {
            Log("Failed to alloc buffer for frame!\n");
            r.videoQueue.Close();
            r.samplerEnded.store(true, std::memory_order_release);
            return;
        }
    }
    const AVRational microseconds{1, 1000000};
    const auto dueUs = [&](int64_t slot) { return av_rescale_q(slot, r.videoEncoder->time_base, microseconds); };
    DropReport drops(r);

    int64_t slot = 0;
    int64_t lastQueued = -1;
    for (;;) {
        if (r.stopRequested && !r.imagePending) {
            // Slots dropped at the very end would leave the picture shorter than the
            // recording: the next slot gets a frame, waiting for room while the mux
            // thread drains the queue.
            if (lastQueued + 1 >= slot) break;
            AVFrame* frame = NewVideoFrame(r);
            if (!frame) break;
            SampleLatestImage(r, frame, strip.get());
            if (PutVideoFrameBy(r, frame, slot, std::chrono::steady_clock::now() + kClosingFrameWait) == VideoPut::Late)
                drops.Add(1);
            break;
        }
        r.imagePending = false;
        AVFrame* frame = NewVideoFrame(r);
        if (!frame) {
            Log("Failed to alloc buffer for frame!\n");
            break;
        }
        SampleLatestImage(r, frame, strip.get());
        // The frame goes to the queue as it is: no copy of the picture on the way.
        const VideoPut put = PutVideoFrameBy(r, frame, slot, DeadlineAt(dueUs(slot) + kLateSlotUs));
        if (put == VideoPut::Closed) break;
        if (put == VideoPut::Late) drops.Add(1);
        if (put == VideoPut::Queued) lastQueued = slot;
        ++slot;
        // Slots whose time to be queued has passed are dropped without being sampled.
        r.videoElapsedUs = av_gettime() - recordingStartTime;
        if (r.videoElapsedUs > kLateSlotUs) {
            const int64_t firstInTime = av_rescale_rnd(r.videoElapsedUs - kLateSlotUs, r.fps, 1000000, AV_ROUND_UP);
            if (firstInTime > slot) {
                drops.Add(firstInTime - slot);
                slot = firstInTime;
            }
        }
        r.sampledFrames = slot;
        r.videoDueUs = dueUs(slot);
        if (r.videoDueUs > r.videoElapsedUs) WaitForSlotOrStop(r, DeadlineAt(r.videoDueUs));
    }
    drops.Finish();
    r.videoQueue.Close();
    r.samplerEnded.store(true, std::memory_order_release);
}

}  // namespace sorvane
