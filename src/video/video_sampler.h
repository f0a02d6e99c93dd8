#pragma once
#include <cstdint>

#include "video/video_part.h"

struct AVFrame;

namespace sorvane {

struct Lifecycle;

// The centred window of latestImage, oriented by flip, converted under imageMutex into
// `into`, a YUV 4:2:0 frame of the output size. strip: a YUV 4:2:0 frame of outWidth x
// kMirrorStripRows, used only when flip mirrors and libyuv converts (may be null otherwise).
void SampleLatestImage(VideoPart& v, AVFrame* into, AVFrame* strip);

// Thread body: samples the latest image into videoQueue once per frame slot until
// Stop; a slot that cannot be queued in time is dropped and counted in droppedFrames.
// Closes videoQueue as its last action.
void VideoSampler(VideoPart& v, const Lifecycle& life);

}  // namespace sorvane
