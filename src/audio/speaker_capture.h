#pragma once
#include <cstdint>
#include <functional>

struct SwrContext;

namespace sorvane {

struct RecorderState;
struct MixFormat;

// Opens the loopback stream of the default output device. Host thread, during Init.
bool OpenSpeakerDevice();

// The converter from the mix format (packed float) to the encoder's format, stereo, 44100 Hz.
SwrContext* CreateSpeakerResampler(const MixFormat& format);

// Thread body: loopback packets into speakerQueue until Stop, kept to the recording's
// clock; a stream that fails is replaced by silence in real time and opened again on
// the default output about once a second ("System sound lost: <code>" / "System sound
// back"). At Stop the track is padded or cut to Stop's moment and speakerQueue is
// closed. Ends at once when the system sound is not recorded.
void SpeakerCapture(RecorderState* recorder);

// SpeakerCapture on a clock of the caller's (microseconds on the recording's clock).
void RunSpeakerCapture(RecorderState& r, const std::function<int64_t()>& now);

}  // namespace sorvane
