#pragma once
// The output of a recording. Host thread, during Init.

namespace sorvane {

struct OutputPart;
struct VideoPart;

// Creates the output context from out.outputPath with the H.264 video stream (index 0)
// and the AAC audio stream (index 1), both encoders opened. The output's I/O is
// opened later by Init.
bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v);

}  // namespace sorvane
