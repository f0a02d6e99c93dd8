#pragma once

namespace sorvane {

// Creates gRecorder.output from the output name with the H.264 video stream (index 0)
// and the AAC audio stream (index 1), both encoders opened. The output's I/O is
// opened later by Init. Host thread, during Init.
bool OpenVideoEncoderAndOutput();

}  // namespace sorvane
