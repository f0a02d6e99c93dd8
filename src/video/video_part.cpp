#include "video/video_part.h"

#include "core/ffmpeg.h"
#include "video/video_queue.h"

namespace sorvane {

void VideoPart::Release() {
    FreeVideoFrameQueue(*this);
    // A SendImg racing a late Stop may still be copying in.
    std::lock_guard<std::mutex> lock(imageMutex);
    av_freep(&latestImage);
}

}  // namespace sorvane
