#pragma once
// The H.264 encoder every recording uses. Host thread, during Init.
struct AVCodecContext;
struct AVOutputFormat;

namespace sorvane {

struct VideoPart;

// An opened H.264 encoder for the part's output size and frame rate, with the
// parameter sets out of band where the container stores them once. Null after a
// message when it cannot be had.
AVCodecContext* OpenVideoEncoder(const VideoPart& v, const AVOutputFormat* container);

}  // namespace sorvane
