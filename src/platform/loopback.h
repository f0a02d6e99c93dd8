#pragma once
// System-sound loopback: the default output device's stream, delivered as packets
// of packed float samples, one event per packet. Objects are reference-counted;
// results are 32-bit codes, 0 for success and negative for failure.
#include <atomic>
#include <cstdint>

namespace sorvane {

class Event;

using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr uint32_t kBufferFlagSilent = 2;          // the packet is silence; its data is not read
constexpr uint32_t kStreamFlagsLoopbackEvent = 0x60000;

// The shared-mode mix format of the output device.
struct MixFormat {
    uint16_t formatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint16_t wBitsPerSample;
};

class RefCounted {
public:
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    uint32_t Release() {
        const int left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return static_cast<uint32_t>(left);
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<int> refs_{1};
};

class AudioCaptureClient : public RefCounted {
public:
    // The next packet, or 0 frames. *data stays valid until ReleaseBuffer.
    virtual HResult GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags) = 0;
    virtual HResult ReleaseBuffer(uint32_t frames) = 0;
};

class AudioClient : public RefCounted {
public:
    // *format is freed with FreeMixFormat.
    virtual HResult GetMixFormat(MixFormat** format) = 0;
    virtual HResult Initialize(uint32_t streamFlags, const MixFormat* format) = 0;
    virtual HResult SetEventHandle(Event* event) = 0;
    virtual HResult GetService(AudioCaptureClient** capture) = 0;
    virtual HResult Start() = 0;
};

class AudioEndpoint : public RefCounted {
public:
    virtual HResult Activate(AudioClient** client) = 0;
};

class AudioDeviceEnumerator : public RefCounted {
public:
    virtual HResult GetDefaultAudioEndpoint(AudioEndpoint** endpoint) = 0;
};

HResult CreateDeviceEnumerator(AudioDeviceEnumerator** enumerator);
void FreeMixFormat(MixFormat* format);

}  // namespace sorvane
