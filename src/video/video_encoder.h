#pragma once
// The H.264 encoder every recording uses. Host thread, during Init.
#include <cstdint>

struct AVCodecContext;
struct AVOutputFormat;

namespace sorvane {

struct VideoPart;

// The lowest H.264 level, from 5.0 up, whose frame size and macroblock rate take
// width x height at fps (the highest known level beyond them all).
int H264LevelFor(int32_t width, int32_t height, int32_t fps);

// An opened H.264 encoder for the part's output size and frame rate, with the
// parameter sets out of band where the container stores them once. Null after a
// message when it cannot be had.
AVCodecContext* OpenVideoEncoder(const VideoPart& v, const AVOutputFormat* container);

}  // namespace sorvane
