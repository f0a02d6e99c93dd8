#pragma once
#include <string>
#include <cstdint>
#include <functional>

struct AVCodecContext;
struct SwrContext;

namespace sorvane {

struct Lifecycle;
struct MixFormat;
struct SoundSources;

// Opens the loopback stream of the default output device. Host thread, during Init.
bool OpenSpeakerDevice(SoundSources& s, const AVCodecContext& encoder);
// The same without a message: a failure's message is left in `failure` for the caller
// to log. Safe on another thread while the microphone opens: it touches only the
// loopback's fields of `s`.
bool OpenSpeakerDevice(SoundSources& s, const AVCodecContext& encoder, std::string* failure);

// The converter from the mix format (packed float) to the encoder's format, stereo, 44100 Hz.
SwrContext* CreateSpeakerResampler(const MixFormat& format, const AVCodecContext& encoder);

// Thread body: loopback packets into speakerQueue until Stop, kept to the recording's
// clock; a stream that fails is replaced by silence in real time and opened again on
// the default output about once a second ("System sound lost: <code>" / "System sound
// back"). At Stop the track is padded or cut to Stop's moment and speakerQueue is
// closed. Ends at once when the system sound is not recorded.
void SpeakerCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder);

// SpeakerCapture on a clock of the caller's (microseconds on the recording's clock).
void RunSpeakerCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder,
                       const std::function<int64_t()>& now);

}  // namespace sorvane
