#include "video/video_queue.h"

#include "core/ffmpeg.h"
#include "core/recorder_state.h"

namespace sorvane {
namespace {

size_t FrameBytes(const RecorderState& r) { return static_cast<size_t>(r.outWidth) * r.outHeight * 3 / 2; }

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
    const size_t luma = static_cast<size_t>(r.outWidth) * r.outHeight;
    int64_t slot = 0;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.dataCond.wait(lock, [&] { return av_fifo_can_read(q.fifo) >= bytes || q.closed; });
        if (av_fifo_can_read(q.fifo) < bytes) return VideoTake::Ended;
        av_fifo_read(q.fifo, &slot, sizeof slot);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? r.outWidth / 2 : r.outWidth;
            const int h = plane ? r.outHeight / 2 : r.outHeight;
            for (int y = 0; y < h; ++y) av_fifo_read(q.fifo, frame->data[plane] + y * frame->linesize[plane], w);
        }
        (void)luma;
    }
    q.spaceCond.notify_one();
    frame->pts = slot;
    return VideoTake::Frame;
}

bool PutVideoFrame(RecorderState& r, const AVFrame* yuv, int64_t slot) {
    VideoQueue& q = r.videoQueue;
    const size_t bytes = FrameBytes(r) + sizeof slot;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.spaceCond.wait(lock, [&] { return av_fifo_can_write(q.fifo) >= bytes || q.closed; });
        if (q.closed) return false;
        av_fifo_write(q.fifo, &slot, sizeof slot);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? r.outWidth / 2 : r.outWidth;
            const int h = plane ? r.outHeight / 2 : r.outHeight;
            for (int y = 0; y < h; ++y) av_fifo_write(q.fifo, yuv->data[plane] + y * yuv->linesize[plane], w);
        }
    }
    q.dataCond.notify_one();
    return true;
}

}  // namespace sorvane
