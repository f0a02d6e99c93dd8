#include "video/video_part.h"

#include "core/ffmpeg.h"
#include "video/video_queue.h"

namespace sorvane {

void VideoPart::Release() {
    av_frame_free(&srcFrame);
    av_freep(&srcFrameBuffer);
    av_frame_free(&yuvFrame);
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    FreeVideoFrameQueue(*this);
    // A SendImg racing a late Stop may still be copying in.
    std::lock_guard<std::mutex> lock(imageMutex);
    av_freep(&latestImage);
}

}  // namespace sorvane
