#pragma once
// Pieces shared by the two mux loops and the flush. Mux thread only.
#include <thread>

#include "core/recorder_state.h"

struct AVFrame;
struct AVPacket;

namespace sorvane {

// True when the video stream is not later than the audio stream: the next step
// encodes video. A stream at the finished mark counts as later than any other.
bool VideoStepIsNext(const RecorderState& r);

// Sets the packet's stream, tells the host about video packets, rescales to the
// stream's time base, remembers the pts and writes. False after "Error muxing packet".
bool WriteEncodedPacket(RecorderState& r, AVPacket* packet, bool video);

// Sends one frame and writes every packet the encoder hands back.
bool EncodeAndWrite(RecorderState& r, AVFrame* frame, AVPacket* packet, bool video);

// Fill levels, read under the queue's lock.
size_t QueuedVideoBytes(RecorderState& r);
int QueuedSamples(AudioQueue& queue);

// The capture threads a mux thread starts and owns.
struct CaptureThreads {
    std::thread mic, speaker, mixer;
    // Starts MicCapture, then SpeakerCapture, then (when mixing) AudioMux. False when
    // the system refused a thread; those started are left to Join.
    bool Start(RecorderState& r, bool withMixer);
    // Joins those still joinable: microphone, loopback, mixer.
    void Join();
};

void JoinSampler(RecorderState& r);

// The way out after the mux thread failed: keeps the producers from blocking by
// discarding what they queue, waits for Stop and the sampler's end, joins the
// capture threads, writes the trailer and ends the recording, so the host gets
// IsDone and whatever reached the output stays readable.
void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads);

}  // namespace sorvane
