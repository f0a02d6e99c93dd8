#pragma once
// The hand-over of sampled frames from VideoSampler (the only producer) to the mux
// thread (the only consumer). The sampler closes the queue as its last action, so
// the consumer learns the end of the picture from the queue itself.
#include <chrono>
#include <cstdint>

struct AVFrame;

namespace sorvane {

struct RecorderState;

enum class VideoTake { Frame, Ended };

// Mux thread: waits for the next frame, or for the end (closed and nothing left).
// On Frame, frame's planes hold the YUV 4:2:0 picture (frame was set up by
// PrepareVideoTakeFrame) and frame->pts is the frame's slot on the recording's
// timeline, in 1/fps units.
VideoTake TakeVideoFrame(RecorderState& r, AVFrame* frame);

// Mux thread: gives frame the size, format and planes TakeVideoFrame fills. False
// when the planes cannot be allocated.
bool PrepareVideoTakeFrame(RecorderState& r, AVFrame* frame);

// Mux thread: a whole frame is queued now (no wait).
bool VideoFrameQueued(RecorderState& r);

using VideoDeadline = std::chrono::steady_clock::time_point;

// Sampler: the frame for slot `slot` (0 for the first image), waiting for room.
// False when the queue was closed meanwhile; nothing is written then.
bool PutVideoFrame(RecorderState& r, const AVFrame* yuv, int64_t slot);

enum class VideoPut { Queued, Late, Closed };

// Sampler: as PutVideoFrame, but waits for room only until deadline; Late when there
// was none by then (nothing is written: the slot is the caller's to drop).
VideoPut PutVideoFrameBy(RecorderState& r, const AVFrame* yuv, int64_t slot, VideoDeadline deadline);

// Sampler: waits until deadline or until Stop, whichever comes first. Stop signals the
// queue's dataCond to every waiter, so the sampler's pacing waits there too.
void WaitForSlotOrStop(RecorderState& r, VideoDeadline deadline);

}  // namespace sorvane
