#pragma once
// The output of a recording. Host thread, during Init.
#include <string>
#include <vector>

namespace sorvane {

struct OutputPart;
struct VideoPart;

// Creates the output context from out.outputPath with the H.264 video stream (index 0)
// and the AAC audio stream (index 1), both encoders opened. The output's I/O is
// opened later by Init.
bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v);

// With separate audio tracks: titles the mix's stream and adds one AAC stream per
// sound source after it, each titled with the source's name. False after a message.
bool AddSourceTracks(OutputPart& out, const std::vector<std::string>& names);

}  // namespace sorvane
