#pragma once
// The system-sound loopback: what the default output device plays, in the format
// the platform states. Opened and started by the system sound source; from then on
// its capture thread alone calls it. The event, which outlives the loopback, is set
// when sound was captured; Stop sets it too.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ffmpeg.h"

namespace sorvane {

class Event;
struct LoopbackObjects;

// Interleaved samples as the device delivers them.
struct LoopbackFormat {
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;  // a packed format
    int channels = 0;
    int rate = 0;
};

class Loopback {
public:
    enum class Result { Sound, Nothing, Lost };

    // The default output's loopback, started (a stream that cannot start yet is
    // started by Start). Null when it cannot be opened, with the message for the
    // host in *failure.
    static std::unique_ptr<Loopback> Open(Event& event, std::string* failure);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    const LoopbackFormat& format() const { return format_; }
    // Starts the stream; 0, or the platform's code of the failure.
    uint32_t Start();
    // Waits up to waitMs for the event, then takes everything captured since the last
    // call: *frames frames at *data, valid until the next call (Sound), none
    // (Nothing), or the stream is gone (Lost, with the platform's code).
    Result Take(int waitMs, const uint8_t** data, int* frames, uint32_t* code);

private:
    Loopback(Event& event, std::unique_ptr<LoopbackObjects> objects, const LoopbackFormat& format);

    Event& event_;
    std::unique_ptr<LoopbackObjects> objects_;
    LoopbackFormat format_;
    std::vector<uint8_t> packet_;
};

}  // namespace sorvane
