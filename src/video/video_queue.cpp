#include "video/video_queue.h"

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/lifecycle.h"
#include "video/video_part.h"

namespace sorvane {
namespace {

// The FIFO's elements are AVFrame pointers, one per queued frame; the frame carries its
// slot in pts.
constexpr size_t kEntry = sizeof(AVFrame*);

size_t QueuedFrames(const VideoQueue& q) { return q.fifo ? av_fifo_can_read(q.fifo) : 0; }

// Room for one second of frames; the sampler waits when it is full.
size_t Capacity(const VideoPart& v) { return static_cast<size_t>(v.fps > 0 ? v.fps : 1); }

// Planes laid out as the encoder wants them: rows padded to 64 bytes for its vector loads.
constexpr int kPlaneAlign = 64;

}  // namespace

bool CreateVideoFrameQueue(VideoPart& v) {
    VideoQueue& q = v.videoQueue;
    q.closed = false;
    // Without the auto-grow flag the FIFO keeps this capacity, so a producer has to wait for room
    // before it writes.
    q.fifo = av_fifo_alloc2(Capacity(v), kEntry, 0);
    if (!q.fifo) return false;
    // Row padding counts here: 1920 x 1080 has 1920-byte luma rows but 960-byte chroma rows padded
    // to 1024, so 1920 * 1080 + 2 * 1024 * 540 = 3179520 bytes. Invalid dimensions give a negative
    // result, hence the test below.
    const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, v.outWidth, v.outHeight, kPlaneAlign);
    v.videoFramePool = bytes > 0 ? av_buffer_pool_init(static_cast<size_t>(bytes), nullptr) : nullptr;
    if (!v.videoFramePool) {
        av_fifo_freep2(&q.fifo);
        return false;
    }
    return true;
}

void DiscardVideoFrames(VideoPart& v) {
    VideoQueue& q = v.videoQueue;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        AVFrame* frame = nullptr;
        while (q.fifo && av_fifo_read(q.fifo, &frame, 1) >= 0) av_frame_free(&frame);
    }
    // Several places may have come free at once, so every waiting producer is woken.
    q.spaceCond.notify_all();
}

void FreeVideoFrameQueue(VideoPart& v) {
    DiscardVideoFrames(v);
    VideoQueue& q = v.videoQueue;
    av_fifo_freep2(&q.fifo);
    // Frames still held elsewhere keep the pool's memory until they are released.
    av_buffer_pool_uninit(&v.videoFramePool);
}

AVFrame* NewVideoFrame(VideoPart& v) {
    FramePtr frame(av_frame_alloc());
    if (!frame || !v.videoFramePool) return nullptr;
    frame->width = v.outWidth;
    frame->height = v.outHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    // The frame owns this one reference; dropping the last one returns the buffer to the pool for
    // reuse.
    frame->buf[0] = av_buffer_pool_get(v.videoFramePool);
    if (!frame->buf[0] || av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, AV_PIX_FMT_YUV420P,
                                               v.outWidth, v.outHeight, kPlaneAlign) < 0)
        return nullptr;
    return frame.release();
}

bool PrepareVideoTakeFrame(VideoPart& v, AVFrame* frame) {
    frame->width = v.outWidth;
    frame->height = v.outHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    return av_frame_get_buffer(frame, kPlaneAlign) >= 0;
}

bool VideoFrameQueued(VideoPart& v) {
    std::lock_guard<std::mutex> lock(v.videoQueue.mutex);
    return QueuedFrames(v.videoQueue) > 0;
}

VideoTake TakeVideoFrame(VideoPart& v, AVFrame* frame) {
    VideoQueue& q = v.videoQueue;
    AVFrame* queued = nullptr;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.dataCond.wait(lock, [&] { return QueuedFrames(q) > 0 || q.closed; });
        // Closing doesn't cut off frames already queued: they are handed out first, and Ended
        // comes only once the FIFO is empty.
        if (QueuedFrames(q) == 0) return VideoTake::Ended;
        av_fifo_read(q.fifo, &queued, 1);
    }
    q.spaceCond.notify_one();
    // A frame the caller laid over its own buffer has no references to release.
    av_frame_unref(frame);
    av_frame_move_ref(frame, queued);
    av_frame_free(&queued);
    return VideoTake::Frame;
}

VideoPut PutVideoFrameBy(VideoPart& v, AVFrame* frame, int64_t slot, VideoDeadline deadline) {
    VideoQueue& q = v.videoQueue;
    frame->pts = slot;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        const auto room = [&] { return QueuedFrames(q) < Capacity(v) || q.closed; };
        const bool ready = q.spaceCond.wait_until(lock, deadline, room);
        if (ready && !q.closed) {
            av_fifo_write(q.fifo, &frame, 1);
            ++v.stats->framesQueued;  // before the mux thread can take it: never fewer than encoded
            lock.unlock();
            q.dataCond.notify_one();
            return VideoPut::Queued;
        }
        if (ready) {
            lock.unlock();
            av_frame_free(&frame);
            return VideoPut::Closed;
        }
    }
    av_frame_free(&frame);
    return VideoPut::Late;
}

void WaitForSlotOrStop(VideoPart& v, const Lifecycle& life, VideoDeadline deadline) {
    VideoQueue& q = v.videoQueue;
    std::unique_lock<std::mutex> lock(q.mutex);
    // Queued frames signal dataCond too; the predicate makes such a wake-up resume waiting.
    q.dataCond.wait_until(lock, deadline, [&] { return life.stopRequested.load() || q.closed; });
}

void WaitWhilePaused(VideoPart& v, const Lifecycle& life) {
    VideoQueue& q = v.videoQueue;
    std::unique_lock<std::mutex> lock(q.mutex);
    q.dataCond.wait(lock, [&] { return !life.timeline.Paused() || life.stopRequested.load() || q.closed; });
}

}  // namespace sorvane
