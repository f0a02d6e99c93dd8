#pragma once
// The output of a recording. Host thread, during Init.
#include <string>
#include <vector>

namespace sorvane {

struct OutputPart;
struct VideoPart;

// Creates the first output (out.outputPath) with the H.264 video stream (index 0)
// and the AAC audio stream (index 1), both encoders opened. addedPaths are the
// outputs that CreateAddedOutputs makes later: their containers take part in the
// encoders' settings (parameter sets apart when any container stores them so; MPEG-TS
// puts them before each keyframe itself) and in the choice of a silent track. The
// outputs' I/O is opened later by Init. False after a message.
bool OpenVideoEncoderAndOutput(OutputPart& out, const VideoPart& v, const std::vector<std::string>& addedPaths);

// The outputs after the first, each in the container its name gives, with the
// streams of the first (call once every stream exists). False after a message.
bool CreateAddedOutputs(OutputPart& out, const std::vector<std::string>& addedPaths);

// With separate audio tracks: titles the mix's stream and adds one AAC stream per
// sound source after it, each titled with the source's name. False after a message.
bool AddSourceTracks(OutputPart& out, const std::vector<std::string>& names);

}  // namespace sorvane
