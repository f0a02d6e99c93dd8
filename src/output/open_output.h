#pragma once
// The output of a recording. Host thread, during Init.

namespace sorvane {

struct OutputPart;
struct VideoPart;

// Creates the output context from out.outputPath with the H.264 video stream (index 0)
// and the AAC audio stream (index 1), both encoders opened. Without sound a fragmented
// container gets no audio stream (its index would hold it as an empty track); the
// audio encoder is opened all the same. The output's I/O is opened later by Init.
bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v, bool withSound);

}  // namespace sorvane
