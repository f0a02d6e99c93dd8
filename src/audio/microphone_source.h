#pragma once
// The microphone as a sound source: FFmpeg's input for the platform's capture
// devices, its packets converted into the bus format. Init creates and opens it; its
// capture thread reads it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/sound_source.h"
#include "bus/audio_bus.h"
#include "core/ffmpeg.h"
#include "core/io_watch.h"

namespace sorvane {

// After Stop a microphone read waits at most this long: the capture's own wait for
// the sound of before Stop is half a second.
constexpr int64_t kMicAfterStopBoundUs = 2000000;

// A resampler from the stream's format into the bus format; not yet initialised.
// Null when it cannot be allocated.
SwrContext* CreateMicResampler(const AVCodecParameters& stream, const BusFormat& bus);

// Turns microphone packets into the bus format. The capture thread's scratch
// storage: one per thread, used only by it.
class MicPacketConverter {
public:
    // Blocks start at half a second of 44.1 kHz sound and grow when a packet needs more.
    static constexpr int kInitialFrames = 22050;

    // stream: the packets' format, channel count and rate; resampler: from that
    // format into the bus format. Both outlive the converter.
    MicPacketConverter(const AVCodecParameters& stream, SwrContext* resampler, const BusFormat& bus);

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
    const BusFormat bus_;
    AVSampleFormat format_;
    int channels_;
    int bytesPerSample_;
    SampleBlock input_;   // the stream's own format and channel count
    SampleBlock output_;  // the bus format, one plane per channel
};

// True for a packet whose sound ended before startUs (wall-clock microseconds):
// what the device buffered between Init and the first image.
bool CapturedBeforeStart(const AVPacket& packet, AVRational timeBase, int64_t startUs);

// Where the source's packets come from: the device, or a test's made-up packets.
struct MicPackets {
    // av_read_frame's result for the next packet.
    std::function<int(AVPacket*)> read;
    // Packets it accepts are dropped (sound from before the first image); null: none.
    std::function<bool(const AVPacket&, const Timeline&)> stale;
    // Opens the device again after a read failed; true when it is back. Null: the
    // reads themselves tell when it is back (retried every 10 ms).
    std::function<bool()> reopen;
};

class MicrophoneSource final : public SoundSource {
public:
    // name: as the host passed it. probe: run the stream probe (else the parameters an
    // earlier probe in this process found may fill what the open leaves unknown).
    // stopRequested bounds the reads after Stop.
    MicrophoneSource(std::string name, bool probe, const std::atomic<bool>& stopRequested, const BusFormat& bus);
    ~MicrophoneSource() override;

    // Opens the device and builds its resampler. Host thread, during Init; false
    // after a message.
    bool Open();
    // A source whose packets come from `packets`, in the format of `stream` (null:
    // an input without an audio stream), instead of the device; for tests.
    bool UsePackets(const AVCodecParameters* stream, MicPackets packets);

    const char* Name() const override { return "Microphone"; }
    SourceSlot StatsSlot() const override { return SourceSlot::Microphone; }
    const char* StopMessage() const override;
    const char* MixLabel() const override { return "mic"; }
    int64_t TailWaitUs() const override { return 500000; }
    int64_t RetryIntervalUs() const override;
    bool BeginCapture() override;
    void EndCapture() override;
    Got Read(const Timeline& timeline, uint8_t*** planes, int* samples, std::string* reason) override;
    bool Reopen() override;
    void WaitAWhile() override;
    SwrContext* Resampler() const override { return resampler_; }

    // What Init found, for the checks of tests.
    AVFormatContext* input() const { return input_; }
    int streamIndex() const { return streamIndex_; }
    const AVCodecParameters* parameters() const { return parameters_; }

private:
    bool OpenInput();
    bool ReopenWithParameters();
    MicPackets DevicePackets();

    const std::string name_;
    const bool probe_;
    const BusFormat bus_;
    AVFormatContext* input_ = nullptr;
    // input_'s interrupt callback: opens are bounded, and after Stop a read waits no
    // longer than kMicAfterStopBoundUs (inputs that honour the callback only).
    IoWatch watch_;
    int streamIndex_ = -1;
    // The stream as Init found it (probed or remembered); null without one. The
    // capture thread opens the input again with it where the platform requires.
    AVCodecParameters* parameters_ = nullptr;
    SwrContext* resampler_ = nullptr;
    MicPackets packets_;
    // The capture thread's.
    PacketPtr packet_;
    std::unique_ptr<MicPacketConverter> converter_;
    bool ownInput_ = false;     // opened on the capture thread, closed there
    bool havePending_ = false;  // packet_ holds a packet read by Reopen
    std::string openFailure_;   // why the last open failed
};

}  // namespace sorvane
