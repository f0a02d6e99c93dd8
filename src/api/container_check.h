#pragma once
// Init's trial of the output container. Host thread, during Init.

namespace sorvane {

struct OutputPart;
struct OutputTarget;

// Writes a header for the target's format and the part's streams into memory, away from the
// real output: false, after a message naming the container, when the muxer refuses
// H.264 video with AAC sound. A muxer that opens its own outputs, or needs the
// network for its header, is not tried here; its real header decides at the first
// image (a failure there ends the recording through the mux thread's failure path).
bool ContainerTakesStreams(const OutputPart& out, const OutputTarget& target);

}  // namespace sorvane
