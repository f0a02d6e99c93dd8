#pragma once
#include <cstdint>

struct SwrContext;

namespace sorvane {

struct RecorderState;
struct MixFormat;

// Opens the loopback stream of the default output device. Host thread, during Init.
bool OpenSpeakerDevice();

// The converter from the mix format (packed float) to the encoder's format, stereo, 44100 Hz.
SwrContext* CreateSpeakerResampler(const MixFormat& format);

// Thread body: loopback packets into speakerQueue until Stop. Ends at once when the
// system sound is not recorded.
void SpeakerCapture(RecorderState* recorder);

}  // namespace sorvane
