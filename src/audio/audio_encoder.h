#pragma once
// The AAC encoder fixes the one audio format of the library: planar float,
// stereo, 44100 Hz.
extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVCodecContext;

namespace sorvane {

// The output rate the capture resamplers and the mixing graph use.
constexpr int kAudioSampleRate = 44100;

// An opened AAC encoder in the library's one audio format; null after a message.
// Host thread, during Init.
AVCodecContext* OpenAudioEncoder();

// The supported rate nearest 44100 (first listed wins a tie); 44100 without a list.
int ChooseSampleRate(const int* supported);
// Stereo when there is no list or stereo is listed, else the first listed layout.
AVChannelLayout ChooseChannelLayout(const AVChannelLayout* supported);

}  // namespace sorvane
