#pragma once
// The picture's part of the record: the host's latest image, how it is cut and
// turned, the sampler thread and the queue of sampled frames. Init fills the
// geometry before any worker exists; from the first image on the host thread writes
// latestImage (under imageMutex), the sampler reads it and produces into videoQueue,
// the mux thread consumes. Pointers are owned by the part until Release.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/sample_queue.h"
#include "stats/recording_stats.h"
#include "video/image_flip.h"

struct AVBufferPool;

namespace sorvane {

struct VideoPart {
    int32_t srcWidth = 0;
    int32_t srcHeight = 0;
    int32_t bytesPerPixel = 0;
    int32_t outWidth = 0;
    int32_t outHeight = 0;
    int32_t cropX = 0;
    int32_t cropY = 0;
    int32_t fps = 0;
    ImageFlip flip = FlipNone;

    uint8_t* latestImage = nullptr;  // av_malloc
    int32_t latestImageBytes = 0;
    // Guards the bytes of latestImage. The sampler holds it for a whole conversion
    // straight from them (about a copy's time, one copy saved), so SendImg may wait that long.
    std::mutex imageMutex;
    std::atomic<bool> imagePending{false};

    VideoQueue videoQueue;  // references to frames from videoFramePool
    AVBufferPool* videoFramePool = nullptr;
    std::thread samplerThread;  // started by the first image, joined by the mux thread
    std::atomic<int64_t> droppedFrames{0};  // slots the sampler could not queue in time
    RecordingStats* stats = &UnattachedStats();  // the record's; the sampler counts into it

    // Frees what the part holds; safe to repeat. No sampler may run.
    void Release();
    void Reset() {
        imagePending = false;
        outWidth = outHeight = 0;
    }
};

}  // namespace sorvane
