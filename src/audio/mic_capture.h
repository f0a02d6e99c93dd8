#pragma once
#include <functional>

#include "core/ffmpeg.h"

namespace sorvane {

struct Lifecycle;
struct SoundSources;

// Opens s.micName and builds its resampler into the encoder's format. Host thread,
// during Init.
bool OpenMicrophoneDevice(SoundSources& s, const AVCodecContext& encoder);

// Thread body: microphone packets into micQueue until Stop. Ends at once without a microphone.
void MicCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder);

// A resampler from the stream's format into the encoder's sample format, stereo,
// 44100 Hz; not yet initialised. Null when it cannot be allocated.
SwrContext* CreateMicResampler(const AVCodecParameters& stream, const AVCodecContext& encoder);

// Turns microphone packets into the encoder's format. The capture thread's scratch
// storage: one per thread, used only by it.
class MicPacketConverter {
public:
    // Blocks start at half a second of 44.1 kHz sound and grow when a packet needs more.
    static constexpr int kInitialFrames = 22050;

    // stream: the packets' format, channel count and rate; resampler: from that
    // format into the encoder's. Both outlive the converter.
    MicPacketConverter(const AVCodecParameters& stream, SwrContext* resampler, const AVCodecContext& encoder);

    // Allocates both blocks; false when out of memory.
    bool Prepare();

    // Converts the whole frames of one packet (a trailing partial frame is dropped).
    // Returns the samples now in Output(), or -1 after printing why the capture
    // thread has to end.
    int Convert(const AVPacket& packet);

    uint8_t** Output() const { return output_.planes; }
    int InputCapacity() const { return input_.capacity; }    // frames
    int OutputCapacity() const { return output_.capacity; }  // samples

private:
    const AVCodecParameters& stream_;
    SwrContext* resampler_;
    const AVCodecContext& encoder_;
    AVSampleFormat format_;
    int channels_;
    int bytesPerSample_;
    SampleBlock input_;   // the stream's own format and channel count
    SampleBlock output_;  // the encoder's format, one plane per channel
};

// Returns av_read_frame's result for the next microphone packet.
using MicPacketReader = std::function<int(AVPacket*)>;

// Where MicCapture's loop gets its packets and its time.
struct MicSource {
    MicPacketReader read;
    // Packets it accepts are dropped (sound from before the first image).
    std::function<bool(const AVPacket&)> stale;
    // Opens the device again after a read failed; true when it is back. Null: the
    // reads themselves tell when it is back.
    std::function<bool()> reopen;
    // Now on the recording's clock, microseconds.
    std::function<int64_t()> now;
};

// True for a packet whose sound ended before startUs (wall-clock microseconds):
// what the device buffered between Init and the first image.
bool CapturedBeforeStart(const AVPacket& packet, AVRational timeBase, int64_t startUs);

// MicCapture's loop on any packet source. stream is the microphone stream's
// parameters, null when the input has no audio stream. The sound is kept to the
// recording's clock; a source that fails is replaced by silence in real time and
// reopened about once a second ("Microphone lost: <reason>" / "Microphone back").
// At Stop what was captured up to Stop is written, the track is padded or cut to
// Stop's moment, and micQueue is closed.
void RunMicCapture(SoundSources& s, const Lifecycle& life, const AVCodecContext& encoder,
                   const AVCodecParameters* stream, const MicSource& source);

}  // namespace sorvane
