#include "video/video_queue.h"

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {
namespace {

// The FIFO's elements are AVFrame pointers, one per queued frame; the frame carries its
// slot in pts.
constexpr size_t kEntry = sizeof(AVFrame*);

size_t QueuedFrames(const VideoQueue& q) { return q.fifo ? av_fifo_can_read(q.fifo) : 0; }

// Room for one second of frames; the sampler waits when it is full.
size_t Capacity(const RecorderState& r) { return static_cast<size_t>(r.fps > 0 ? r.fps : 1); }

// Planes laid out as the encoder wants them: rows padded to 64 bytes for its vector loads.
constexpr int kPlaneAlign = 64;

}  // namespace

bool CreateVideoFrameQueue(RecorderState& r) {
    VideoQueue& q = r.videoQueue;
    q.closed = false;
    q.fifo = av_fifo_alloc2(Capacity(r), kEntry, 0);
    if (!q.fifo) return false;
    const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, r.outWidth, r.outHeight, kPlaneAlign);
    r.videoFramePool = bytes > 0 ? av_buffer_pool_init(static_cast<size_t>(bytes), nullptr) : nullptr;
    if (!r.videoFramePool) {
        av_fifo_freep2(&q.fifo);
        return false;
    }
    return true;
}

void DiscardVideoFrames(RecorderState& r) {
    VideoQueue& q = r.videoQueue;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        AVFrame* frame = nullptr;
        while (q.fifo && av_fifo_read(q.fifo, &frame, 1) >= 0) av_frame_free(&frame);
    }
    q.spaceCond.notify_all();
}

void FreeVideoFrameQueue(RecorderState& r) {
    DiscardVideoFrames(r);
    VideoQueue& q = r.videoQueue;
    av_fifo_freep2(&q.fifo);
    // Frames still held elsewhere keep the pool's memory until they are released.
    av_buffer_pool_uninit(&r.videoFramePool);
}

AVFrame* NewVideoFrame(RecorderState& r) {
    FramePtr frame(av_frame_alloc());
    if (!frame || !r.videoFramePool) return nullptr;
    frame->width = r.outWidth;
    frame->height = r.outHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->buf[0] = av_buffer_pool_get(r.videoFramePool);
    if (!frame->buf[0] || av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, AV_PIX_FMT_YUV420P,
                                               r.outWidth, r.outHeight, kPlaneAlign) < 0)
        return nullptr;
    return frame.release();
}

bool PrepareVideoTakeFrame(RecorderState& r, AVFrame* frame) {
    frame->width = r.outWidth;
    frame->height = r.outHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    return av_frame_get_buffer(frame, kPlaneAlign) >= 0;
}

bool VideoFrameQueued(RecorderState& r) {
    std::lock_guard<std::mutex> lock(r.videoQueue.mutex);
    return QueuedFrames(r.videoQueue) > 0;
}

VideoTake TakeVideoFrame(RecorderState& r, AVFrame* frame) {
    VideoQueue& q = r.videoQueue;
    AVFrame* queued = nullptr;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.dataCond.wait(lock, [&] { return QueuedFrames(q) > 0 || q.closed; });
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

namespace {

VideoPut Put(RecorderState& r, AVFrame* frame, int64_t slot, const VideoDeadline* deadline) {
    VideoQueue& q = r.videoQueue;
    frame->pts = slot;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        const auto room = [&] { return QueuedFrames(q) < Capacity(r) || q.closed; };
        bool ready = true;
        if (!deadline)
            q.spaceCond.wait(lock, room);
        else
            ready = q.spaceCond.wait_until(lock, *deadline, room);
        if (ready && !q.closed) {
            av_fifo_write(q.fifo, &frame, 1);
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

}  // namespace

VideoPut PutVideoFrameBy(RecorderState& r, AVFrame* frame, int64_t slot, VideoDeadline deadline) {
    return Put(r, frame, slot, &deadline);
}

bool PutVideoFrame(RecorderState& r, AVFrame* frame, int64_t slot) {
    return Put(r, frame, slot, nullptr) == VideoPut::Queued;
}

void WaitForSlotOrStop(RecorderState& r, VideoDeadline deadline) {
    VideoQueue& q = r.videoQueue;
    std::unique_lock<std::mutex> lock(q.mutex);
    q.dataCond.wait_until(lock, deadline, [&] { return r.stopRequested.load() || q.closed; });
}

}  // namespace sorvane
