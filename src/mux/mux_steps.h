#pragma once
// Pieces shared by the two mux loops and the flush. Mux thread only.
#include <cstdint>
#include <thread>

#include "core/ffmpeg.h"
#include "core/recorder_state.h"

namespace sorvane {

// One encoded stream of the output: its encoder, where it goes, and the pts of the
// next frame to be sent, in the encoder's time base. The loops interleave on what
// was sent, not on what the muxer was given: x264 holds ~40 frames back, so the
// written pts trails the sent one by more than a second.
struct OutputStream {
    AVCodecContext* encoder = nullptr;
    int streamIndex = -1;
    bool video = false;
    int64_t nextPts = 0;
    bool finished = false;  // nothing more is sent to this encoder before the flush
    FramePtr frame;
    PacketPtr packet;
};

// True when the next step encodes video: its next frame is not later than the end
// of the audio's next block of `audioBlock` samples, so the sound never runs ahead
// of the picture sent (at the end it is cut to the picture's length, and a whole
// block ahead would be more than a frame at 60 fps). A finished stream counts as
// later than any other.
bool NextStepIsVideo(const OutputStream& video, const OutputStream& audio, int audioBlock);

// The flush's choice on the pts last written (videoPts/audioPts, kStreamFinished
// marks a drained stream).
bool VideoStepIsNext(const RecorderState& r);

// Sets the packet's stream, tells the host about video packets, rescales to the
// stream's time base, remembers the pts and writes. False after "Error muxing packet".
bool WriteEncodedPacket(RecorderState& r, AVPacket* packet, bool video);

// Sends one frame and writes every packet the encoder hands back.
bool EncodeAndWrite(RecorderState& r, OutputStream& stream, AVFrame* frame);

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

// Marks every audio queue as ended. Once the capture threads are joined nothing more
// comes; a producer that closed its own queue already is not disturbed.
void CloseAudioQueues(RecorderState& r);

// The way out after the mux thread failed: ends the sampler's writes, discards what
// the audio producers queue until Stop, joins the capture threads and the sampler,
// writes the trailer (when a header was written) and ends the recording, so the
// host gets IsDone and whatever reached the output stays readable.
void RecoverAfterFailure(RecorderState& r, AudioQueue* audioQueue, CaptureThreads& threads);

}  // namespace sorvane
