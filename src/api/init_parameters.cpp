/*
 * Turns Init's arguments into the recorder's shared settings and keeps the host's newest picture.
 * ApplyInitParameters sizes the picture buffer and derives output size and crop; StoreImage later
 * overwrites that buffer, relying on the byte count set there. Both hold imageMutex while touching
 * the buffer.
 */
#include "api/recording.h"
#include "core/ffmpeg.h"
#include "core/log.h"
#include "record/recorder_state.h"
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
    // Compares with the previous recording's sources, so it must run before micName and
    // recordSpeaker are overwritten below.
    if (newMic == r.sound.micName && speaker == r.sound.recordSpeaker) r.sound.probeMicrophone = false;

    r.out.outputPath = outputPath ? outputPath : "";
    r.video.fps = fps;
    r.video.srcWidth = width;
    r.video.srcHeight = height;
    r.sound.micName = newMic;
    r.sound.recordSpeaker = speaker;
    r.video.bytesPerPixel = bytesPerPixel;

    // Multiplied in 64 bits; CheckInitArguments has already bounded the result to INT32_MAX.
    r.video.latestImageBytes = static_cast<int32_t>(static_cast<int64_t>(width) * height * bytesPerPixel);
    {
        std::lock_guard<std::mutex> lock(r.video.imageMutex);
        av_freep(&r.video.latestImage);
        if (r.video.latestImageBytes > 0) r.video.latestImage = static_cast<uint8_t*>(av_malloc(r.video.latestImageBytes));
    }
    if (!r.video.latestImage) {
        Log("Failed to alloc buffer for frame!\n");
        return false;
    }

    // The unsigned cast also rejects negatives: -1 becomes 4294967295.
    if (static_cast<uint32_t>(flag) > 3) {
        Log("flag unsupport!\n");
        return false;
    }
    r.video.flip = static_cast<ImageFlip>(flag);

    int32_t outW = 0, outH = 0;
    if (SnapToStandardResolution(r.video.srcWidth, r.video.srcHeight, &outW, &outH) != 0) return false;
    r.video.outWidth = outW;
    r.video.outHeight = outH;
    // Centres the crop: a 660-pixel width cut to 640 skips 10 columns on the left.
    r.video.cropX = (r.video.srcWidth - r.video.outWidth) >> 1;
    r.video.cropY = (r.video.srcHeight - r.video.outHeight) >> 1;
    return true;
}

void StoreImage(const unsigned char* image) {
    RecorderState& r = gRecorder;
    {
        std::lock_guard<std::mutex> lock(r.video.imageMutex);
        if (r.video.latestImage) std::memcpy(r.video.latestImage, image, r.video.latestImageBytes);
    }
    // Set only after the copy, so the flag never announces a picture still being written.
    r.video.imagePending = true;
}

}  // namespace sorvane
