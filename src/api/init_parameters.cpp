#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "core/recorder_state.h"
#include "video/snap_resolution.h"

#include <cstring>

namespace sorvane {

int32_t VideoFrameBytesFor(int32_t width, int32_t height) {
    return static_cast<int32_t>(static_cast<double>(width * height) * 1.5);
}

bool ApplyInitParameters(const char* outputPath, int32_t width, int32_t height, int32_t bytesPerPixel,
                         int32_t flag, int32_t fps, const char* micName, bool speaker) {
    RecorderState& r = gRecorder;

    const std::string newMic = micName ? micName : "";
    if (newMic == r.micName && speaker == r.recordSpeaker) r.probeMicrophone = false;

    r.outputPath = outputPath ? outputPath : "";
    r.fps = fps;
    r.srcWidth = width;
    r.srcHeight = height;
    r.micName = newMic;
    r.recordSpeaker = speaker;
    r.bytesPerPixel = bytesPerPixel;

    r.latestImageBytes = static_cast<int32_t>(static_cast<int64_t>(width) * height * bytesPerPixel);
    {
        std::lock_guard<std::mutex> lock(r.imageMutex);
        av_freep(&r.latestImage);
        if (r.latestImageBytes > 0) r.latestImage = static_cast<uint8_t*>(av_malloc(r.latestImageBytes));
    }
    if (!r.latestImage) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }

    if (static_cast<uint32_t>(flag) > 3) {
        Log("flag unsupport!\n");
        return false;
    }
    r.flip = static_cast<uint32_t>(flag);

    int32_t outW = 0, outH = 0;
    if (SnapToStandardResolution(r.srcWidth, r.srcHeight, &outW, &outH) != 0) return false;
    r.outWidth = outW;
    r.outHeight = outH;
    r.cropX = (r.srcWidth - r.outWidth) >> 1;
    r.cropY = (r.srcHeight - r.outHeight) >> 1;
    r.videoFrameBytes = VideoFrameBytesFor(r.outWidth, r.outHeight);

    const AVPixelFormat format = r.bytesPerPixel == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGBA;
    av_frame_free(&r.srcFrame);
    av_freep(&r.srcFrameBuffer);
    r.srcFrame = av_frame_alloc();
    const int srcBytes = av_image_get_buffer_size(format, r.outWidth, r.outHeight, 1);
    if (srcBytes > 0) r.srcFrameBuffer = static_cast<uint8_t*>(av_mallocz(srcBytes + kConverterPadding));
    if (!r.srcFrame || !r.srcFrameBuffer) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }
    if (av_image_fill_arrays(r.srcFrame->data, r.srcFrame->linesize, r.srcFrameBuffer, format, r.outWidth,
                             r.outHeight, 1) < 0) {
        Log("Failed to fill arrays\n");
        return false;
    }
    r.srcFrame->height = r.outHeight;

    if (r.scaler) sws_freeContext(r.scaler);
    r.scaler = sws_getContext(r.outWidth, r.outHeight, format, r.outWidth, r.outHeight, AV_PIX_FMT_YUV420P,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!r.scaler) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }

    av_frame_free(&r.yuvFrame);
    r.yuvFrame = av_frame_alloc();
    if (!r.yuvFrame) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }
    r.yuvFrame->width = r.outWidth;
    r.yuvFrame->height = r.outHeight;
    r.yuvFrame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(r.yuvFrame, 1) < 0) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }
    return true;
}

void StoreImage(const unsigned char* image) {
    RecorderState& r = gRecorder;
    {
        std::lock_guard<std::mutex> lock(r.imageMutex);
        if (r.latestImage) std::memcpy(r.latestImage, image, r.latestImageBytes);
    }
    r.imagePending = true;
}

}  // namespace sorvane
