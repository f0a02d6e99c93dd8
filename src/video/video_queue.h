#pragma once
// The hand-over of sampled frames from VideoSampler (the only producer) to the mux
// thread (the only consumer). The queue holds references to whole frames, at most
// one second of them (fps); the pictures themselves are not copied on the way. The
// sampler closes the queue as its last action, so the consumer learns the end of the
// picture from the queue itself.
#include <chrono>
#include <cstdint>

struct AVFrame;

namespace sorvane {

struct Lifecycle;
struct VideoPart;

enum class VideoTake { Frame, Ended };

// Init: the queue for a recording of fps frames a second, open and empty. False
// (nothing allocated) when it cannot be allocated.
bool CreateVideoFrameQueue(VideoPart& v);

// Any thread, once the sampler has ended or never started: drops every queued frame.
void DiscardVideoFrames(VideoPart& v);

// Drops what is queued and frees the queue (ReleaseRecorder).
void FreeVideoFrameQueue(VideoPart& v);

// Mux thread: waits for the next frame, or for the end (closed and nothing left).
// On Frame, frame holds a reference to the sampled YUV 4:2:0 picture (whatever frame
// held before is released; frame may have been set up by PrepareVideoTakeFrame or
// not) and frame->pts is the frame's slot on the recording's timeline, in 1/fps units.
VideoTake TakeVideoFrame(VideoPart& v, AVFrame* frame);

// Mux thread: gives frame the size, format and planes of the recording's frames. False
// when the planes cannot be allocated.
bool PrepareVideoTakeFrame(VideoPart& v, AVFrame* frame);

// Mux thread: a whole frame is queued now (no wait).
bool VideoFrameQueued(VideoPart& v);

// Sampler: a frame of the recording's size, format and planes, from the queue's pool,
// to convert into and then put. Null when it cannot be allocated.
AVFrame* NewVideoFrame(VideoPart& v);

using VideoDeadline = std::chrono::steady_clock::time_point;

enum class VideoPut { Queued, Late, Closed };

// Sampler: queues frame (from NewVideoFrame) for slot `slot` (0 for the first image),
// waiting for room until deadline. The queue takes frame over on Queued; on Late (no
// room by then: the slot is the caller's to drop) and Closed, frame is freed.
VideoPut PutVideoFrameBy(VideoPart& v, AVFrame* frame, int64_t slot, VideoDeadline deadline);

// Sampler: waits until deadline or until Stop, whichever comes first. Stop signals the
// queue's dataCond to every waiter, so the sampler's pacing waits there too.
void WaitForSlotOrStop(VideoPart& v, const Lifecycle& life, VideoDeadline deadline);
// The sampler's wait while the recording is paused, until Resume or Stop (both wake
// the queue's readers under its mutex).
void WaitWhilePaused(VideoPart& v, const Lifecycle& life);

}  // namespace sorvane
