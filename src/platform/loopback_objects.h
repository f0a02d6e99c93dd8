#pragma once
// The objects behind the system-sound loopback (platform/loopback.h), inside
// src/platform only: what the default output device plays, as packed samples at the
// device's rate and channel count, in the device's shared-mode mix format. The
// event is set when sound was captured. Objects are reference-counted; results are
// 32-bit codes, 0 for success and negative for failure. Windows has them natively;
// loopback_linux.cpp gives PulseAudio the same shape.
#include <atomic>
#include <cstdint>

namespace sorvane {

class Event;

using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr HResult kErrFail = static_cast<HResult>(0x80004005);          // no sound server, or it went away
constexpr HResult kErrNotFound = static_cast<HResult>(0x80070490);      // no default output device
constexpr HResult kErrInvalidArg = static_cast<HResult>(0x80070057);
constexpr HResult kErrNotInitialized = static_cast<HResult>(0x88890001);
// The stream is gone (server stopped, device removed): GetBuffer's answer from then
// on; a new client on the default device has to be opened.
constexpr HResult kErrDeviceInvalidated = static_cast<HResult>(0x88890004);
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
    // The sound captured since the last call as one packet (0 frames when there is
    // none), so events that coalesced lose nothing. *data stays valid until ReleaseBuffer.
    // kErrDeviceInvalidated once the stream has failed and everything was fetched.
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

// Releases the reference *object holds, if any, and nulls the pointer.
template <class T>
void ReleaseInterface(T*& object) {
    if (object) object->Release();
    object = nullptr;
}
void FreeMixFormat(MixFormat* format);

}  // namespace sorvane
