#pragma once
// Encoding into the output and the one rule that interleaves its streams. Mux
// thread only.
#include "output/output_part.h"

namespace sorvane {

// True when the next step goes to the video stream: its next pts is not later than
// the end of the audio's next `audioBlock` samples, so the sound never runs ahead of
// the picture sent (at the end it is cut to the picture's length, and a whole block
// ahead would be more than a frame at 60 fps). A finished stream counts as later than
// any other. The flush passes a block of 0: it follows the packets as they come out.
bool NextStepIsVideo(const OutputStream& video, const OutputStream& audio, int audioBlock);

// Where an encoded packet leaves the encoder for the outputs: sets its stream,
// tells the host about video packets (once, when any output takes it), and writes
// it to every output that takes it, each rescaled to its own stream. An output
// whose write fails keeps the reason in its writeError and takes nothing until the
// mux thread has handled it; the others still get the packet. The packet is left
// as it came (unreferenced by the caller). False when an output's write failed.
bool DeliverPacket(OutputPart& out, OutputStream& stream, AVPacket* packet);

// Writes one packet, in the encoder's time base, to one output (the part of split
// files its time belongs to). False after "Error muxing packet", with the reason in
// target.writeError.
bool WritePacketTo(OutputTarget& target, const OutputStream& stream, const AVPacket* packet);

// Sends one frame and delivers every packet the encoder hands back. False when the
// encoder failed (no output's writeError set) or an output's write failed.
bool EncodeAndWrite(OutputPart& out, OutputStream& stream, AVFrame* frame);

// Drains both encoders into the outputs, interleaved by the pts of what comes out;
// withAudio false leaves the audio encoder alone (an empty audio track). An output
// that fails meanwhile is left with its writeError for the caller; false only when
// an encoder failed.
bool FlushEncoders(OutputPart& out, bool withAudio);

}  // namespace sorvane
