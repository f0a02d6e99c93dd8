#include "video/video_sampler.h"

#include <cstring>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"

namespace sorvane {
namespace {

template <int N>
void MirrorRow(const uint8_t* src, int32_t width, uint8_t* dst) {
    const uint8_t* s = src + static_cast<size_t>(width - 1) * N;
    for (int32_t c = 0; c < width; ++c, s -= N, dst += N) std::memcpy(dst, s, N);
}

void MirrorRowAny(const uint8_t* src, int32_t width, int32_t bpp, uint8_t* dst) {
    switch (bpp) {
        case 3: MirrorRow<3>(src, width, dst); return;
        case 4: MirrorRow<4>(src, width, dst); return;
        default:
            for (int32_t c = 0; c < width; ++c)
                std::memcpy(dst + static_cast<size_t>(c) * bpp, src + static_cast<size_t>(width - 1 - c) * bpp, bpp);
    }
}

}  // namespace

void CopyWindow(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                int32_t outWidth, int32_t outHeight, uint32_t flip, uint8_t* window) {
    const size_t srcStride = static_cast<size_t>(srcWidth) * bytesPerPixel;
    const size_t rowBytes = static_cast<size_t>(outWidth) * bytesPerPixel;
    const uint8_t* first = image + static_cast<size_t>(cropY) * srcStride + static_cast<size_t>(cropX) * bytesPerPixel;
    const bool upsideDown = flip == FlipVertical || flip == FlipRotate180;
    const bool mirrored = flip == FlipMirror || flip == FlipRotate180;
    for (int32_t r = 0; r < outHeight; ++r) {
        const int32_t from = upsideDown ? outHeight - 1 - r : r;
        const uint8_t* src = first + static_cast<size_t>(from) * srcStride;
        uint8_t* dst = window + static_cast<size_t>(r) * rowBytes;
        if (mirrored)
            MirrorRowAny(src, outWidth, bytesPerPixel, dst);
        else
            std::memcpy(dst, src, rowBytes);
    }
}

void VideoSampler(RecorderState* recorder) {
    RecorderState& r = *recorder;
    // The real frame size, not videoFrameBytes: Stop zeroes that, and a frame sampled
    // after Stop must still wait for room for all of itself.
    const int32_t frameBytes = VideoFrameBytesFor(r.outWidth, r.outHeight);
    const size_t lumaBytes = static_cast<size_t>(r.outWidth) * r.outHeight;
    const size_t chromaBytes = lumaBytes / 4;
    AvBuffer<uint8_t> copy(static_cast<uint8_t*>(av_malloc(r.latestImageBytes)));
    AvBuffer<uint8_t> window(static_cast<uint8_t*>(av_mallocz(lumaBytes * r.bytesPerPixel + kConverterPadding)));
    if (!copy || !window) {
        Log("Failed to alloc buffer for frame!\n");
        r.samplerEnded.store(true, std::memory_order_release);
        return;
    }
    VideoQueue& queue = r.videoQueue;
    const AVRational microseconds{1, 1000000};

    for (;;) {
        if (r.stopRequested && !r.imagePending) break;
        r.imagePending = false;
        {
            std::lock_guard<std::mutex> lock(r.imageMutex);
            std::memcpy(copy.get(), r.latestImage, r.latestImageBytes);
        }
        CopyWindow(copy.get(), r.srcWidth, r.bytesPerPixel, r.cropX, r.cropY, r.outWidth, r.outHeight, r.flip,
                   window.get());
        r.srcFrame->data[0] = window.get();
        ++r.sampledFrames;
        sws_scale(r.scaler, r.srcFrame->data, r.srcFrame->linesize, 0, r.srcFrame->height, r.yuvFrame->data,
                  r.yuvFrame->linesize);
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.spaceCond.wait(lock, [&] { return av_fifo_can_write(queue.fifo) >= static_cast<size_t>(frameBytes); });
            av_fifo_write(queue.fifo, r.yuvFrame->data[0], lumaBytes);
            av_fifo_write(queue.fifo, r.yuvFrame->data[1], chromaBytes);
            av_fifo_write(queue.fifo, r.yuvFrame->data[2], chromaBytes);
        }
        queue.dataCond.notify_one();

        r.videoElapsedUs = av_gettime() - recordingStartTime;
        r.videoDueUs = av_rescale_q(r.sampledFrames, r.videoEncoder->time_base, microseconds);
        if (r.videoDueUs > r.videoElapsedUs) av_usleep(static_cast<unsigned>(r.videoDueUs - r.videoElapsedUs));
    }
    r.samplerEnded.store(true, std::memory_order_release);
}

}  // namespace sorvane
