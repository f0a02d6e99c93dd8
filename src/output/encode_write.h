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

// Sets the packet's stream, tells the host about video packets, rescales to the
// stream's time base and writes. False after "Error muxing packet".
bool WriteEncodedPacket(OutputPart& out, OutputStream& stream, AVPacket* packet);

// Sends one frame and writes every packet the encoder hands back.
bool EncodeAndWrite(OutputPart& out, OutputStream& stream, AVFrame* frame);

// Drains both encoders into the output, interleaved by the pts of what comes out;
// withAudio false leaves the audio encoder alone (an empty audio track).
bool FlushEncoders(OutputPart& out, bool withAudio);

}  // namespace sorvane
