#include "video/video_queue.h"

#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {
namespace {

size_t FrameBytes(const RecorderState& r) { return static_cast<size_t>(r.outWidth) * r.outHeight * 3 / 2; }

// Plane p of a YUV 4:2:0 frame of the recording's size: width and height in bytes.
int PlaneWidth(const RecorderState& r, int plane) { return plane ? r.outWidth / 2 : r.outWidth; }
int PlaneHeight(const RecorderState& r, int plane) { return plane ? r.outHeight / 2 : r.outHeight; }

// Rows without gaps move as one block.
void WritePlanes(RecorderState& r, const AVFrame* yuv) {
    for (int plane = 0; plane < 3; ++plane) {
        const int w = PlaneWidth(r, plane), h = PlaneHeight(r, plane);
        if (yuv->linesize[plane] == w) {
            av_fifo_write(r.videoQueue.fifo, yuv->data[plane], static_cast<size_t>(w) * h);
            continue;
        }
        for (int y = 0; y < h; ++y) av_fifo_write(r.videoQueue.fifo, yuv->data[plane] + y * yuv->linesize[plane], w);
    }
}

void ReadPlanes(RecorderState& r, AVFrame* frame) {
    for (int plane = 0; plane < 3; ++plane) {
        const int w = PlaneWidth(r, plane), h = PlaneHeight(r, plane);
        if (frame->linesize[plane] == w) {
            av_fifo_read(r.videoQueue.fifo, frame->data[plane], static_cast<size_t>(w) * h);
            continue;
        }
        for (int y = 0; y < h; ++y) av_fifo_read(r.videoQueue.fifo, frame->data[plane] + y * frame->linesize[plane], w);
    }
}

}  // namespace

bool PrepareVideoTakeFrame(RecorderState& r, AVFrame* frame) {
    frame->width = r.outWidth;
    frame->height = r.outHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    return av_frame_get_buffer(frame, 32) >= 0;
}

bool VideoFrameQueued(RecorderState& r) {
    std::lock_guard<std::mutex> lock(r.videoQueue.mutex);
    return r.videoQueue.fifo && av_fifo_can_read(r.videoQueue.fifo) >= FrameBytes(r);
}

VideoTake TakeVideoFrame(RecorderState& r, AVFrame* frame) {
    VideoQueue& q = r.videoQueue;
    const size_t bytes = FrameBytes(r);
    // The encoder may still hold a reference to the planes of the previous frame.
    if (frame->buf[0] && av_frame_make_writable(frame) < 0) {
        Log("Failed to alloc buffer for frame!\n");
        return VideoTake::Ended;
    }
    int64_t slot = 0;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.dataCond.wait(lock, [&] { return av_fifo_can_read(q.fifo) >= bytes || q.closed; });
        if (av_fifo_can_read(q.fifo) < bytes) return VideoTake::Ended;
        av_fifo_read(q.fifo, &slot, sizeof slot);
        ReadPlanes(r, frame);
    }
    q.spaceCond.notify_one();
    frame->pts = slot;
    return VideoTake::Frame;
}

namespace {

VideoPut Put(RecorderState& r, const AVFrame* yuv, int64_t slot, const VideoDeadline* deadline) {
    VideoQueue& q = r.videoQueue;
    const size_t bytes = FrameBytes(r) + sizeof slot;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        const auto room = [&] { return av_fifo_can_write(q.fifo) >= bytes || q.closed; };
        if (!deadline)
            q.spaceCond.wait(lock, room);
        else if (!q.spaceCond.wait_until(lock, *deadline, room))
            return VideoPut::Late;
        if (q.closed) return VideoPut::Closed;
        av_fifo_write(q.fifo, &slot, sizeof slot);
        WritePlanes(r, yuv);
    }
    q.dataCond.notify_one();
    return VideoPut::Queued;
}

}  // namespace

VideoPut PutVideoFrameBy(RecorderState& r, const AVFrame* yuv, int64_t slot, VideoDeadline deadline) {
    return Put(r, yuv, slot, &deadline);
}

bool PutVideoFrame(RecorderState& r, const AVFrame* yuv, int64_t slot) {
    return Put(r, yuv, slot, nullptr) == VideoPut::Queued;
}

void WaitForSlotOrStop(RecorderState& r, VideoDeadline deadline) {
    VideoQueue& q = r.videoQueue;
    std::unique_lock<std::mutex> lock(q.mutex);
    q.dataCond.wait_until(lock, deadline, [&] { return r.stopRequested.load() || q.closed; });
}

}  // namespace sorvane
