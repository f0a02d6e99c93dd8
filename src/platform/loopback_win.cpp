// Loopback on Windows: the Core Audio objects themselves, the default render
// endpoint captured in shared-mode loopback, announced through the event.
//
// Loopback delivers nothing while nothing plays, and the engine may not even set
// the event then; the capture thread's waits are bounded, and the audio bus keeps
// the track in time meanwhile.
//
// Diagnostic setting: SORVANE_LOOPBACK_CAPTURE_ENDPOINT, when set to the friendly
// name or the endpoint id of an active capture endpoint (a sound server's
// "Monitor of <output>", say), makes the loopback record that endpoint instead of
// the default output's loopback. It serves systems that refuse loopback capture,
// Wine 8 among them; everything after the choice of endpoint is the same code.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/event.h"
#include "platform/com.h"
#include "platform/loopback_objects.h"

namespace sorvane {
namespace {

constexpr wchar_t kCaptureEndpointVariable[] = L"SORVANE_LOOPBACK_CAPTURE_ENDPOINT";
// What one fetch gathers at most: a consumer that stalled this long has lost the
// rest anyway, and the packet stays bounded.
constexpr uint32_t kMaxGatherMs = 2000;
constexpr uint16_t kFormatIeeeFloat = 3;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, the sub-format of an extensible float mix format.
constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// PKEY_Device_FriendlyName, spelt out so no property-key library is linked.
constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

HResult ToResult(HRESULT hr) { return static_cast<HResult>(hr); }

// Every object below holds the apartment's usage until it is destroyed: the record
// releases its objects on whichever thread ends the recording, which may be in no
// apartment, and the last release ends the usage.
using SharedMta = std::shared_ptr<const MtaUsage>;

class WinCaptureClient final : public AudioCaptureClient {
public:
    WinCaptureClient(SharedMta mta, IAudioCaptureClient* capture, uint32_t frameBytes, uint32_t rate)
        : mta_(std::move(mta)), capture_(capture), frameBytes_(frameBytes), maxFrames_(rate / 1000 * kMaxGatherMs) {}
    ~WinCaptureClient() override { ReleaseInterface(capture_); }

    // Every packet the engine holds, gathered into one: events that coalesced
    // while the thread was busy would otherwise leave packets behind until the
    // engine's buffer overflows. A silent packet contributes zeros.
    HResult GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        if (!data || !frames || !flags) return kErrInvalidArg;
        packet_.clear();
        bool allSilent = true;
        HRESULT failure = S_OK;
        while (packet_.size() / frameBytes_ < maxFrames_) {
            BYTE* p = nullptr;
            UINT32 n = 0;
            DWORD f = 0;
            const HRESULT hr = capture_->GetBuffer(&p, &n, &f, nullptr, nullptr);
            if (FAILED(hr)) {
                failure = hr;
                break;
            }
            if (hr == AUDCLNT_S_BUFFER_EMPTY || n == 0) {
                if (hr != AUDCLNT_S_BUFFER_EMPTY) capture_->ReleaseBuffer(n);
                break;
            }
            const size_t bytes = static_cast<size_t>(n) * frameBytes_;
            const bool silent = (f & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
            if (silent)
                packet_.insert(packet_.end(), bytes, 0);
            else
                packet_.insert(packet_.end(), p, p + bytes);
            allSilent = allSilent && silent;
            capture_->ReleaseBuffer(n);
        }
        // Sound already taken is handed over; the failure shows on the next call.
        if (packet_.empty() && FAILED(failure)) {
            *frames = 0;
            *flags = 0;
            *data = nullptr;
            return ToResult(failure);
        }
        *frames = static_cast<uint32_t>(packet_.size() / frameBytes_);
        *flags = *frames && allSilent ? kBufferFlagSilent : 0;
        *data = *frames ? packet_.data() : nullptr;
        return kOk;
    }

    HResult ReleaseBuffer(uint32_t) override {
        packet_.clear();
        return kOk;
    }

private:
    const SharedMta mta_;
    IAudioCaptureClient* capture_;
    const uint32_t frameBytes_;
    const uint32_t maxFrames_;
    std::vector<uint8_t> packet_;  // valid from GetBuffer to ReleaseBuffer
};

class WinAudioClient final : public AudioClient {
public:
    WinAudioClient(SharedMta mta, IAudioClient* client, bool loopback)
        : mta_(std::move(mta)), client_(client), loopback_(loopback) {}
    ~WinAudioClient() override {
        if (started_) client_->Stop();
        ReleaseInterface(client_);
        CoTaskMemFree(native_);
    }

    HResult GetMixFormat(MixFormat** format) override {
        if (!format) return kErrInvalidArg;
        const HResult hr = FetchMixFormat();
        if (hr < 0) return hr;
        uint16_t tag = native_->wFormatTag;
        if (tag == WAVE_FORMAT_EXTENSIBLE && native_->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(native_);
            if (IsEqualGUID(extensible->SubFormat, kSubtypeIeeeFloat)) tag = kFormatIeeeFloat;
        }
        *format = new MixFormat{tag, native_->nChannels, native_->nSamplesPerSec, native_->wBitsPerSample};
        return kOk;
    }

    // The stream is initialised in the engine's own mix format, the one the
    // caller's copy was made from.
    HResult Initialize(uint32_t streamFlags, const MixFormat* format) override {
        if (!format) return kErrInvalidArg;
        HResult hr = FetchMixFormat();
        if (hr < 0) return hr;
        if (format->nSamplesPerSec != native_->nSamplesPerSec || format->nChannels != native_->nChannels ||
            format->wBitsPerSample != native_->wBitsPerSample)
            return kErrInvalidArg;
        // A capture endpoint records by itself; asking it for loopback is refused.
        if (!loopback_) streamFlags &= ~static_cast<uint32_t>(AUDCLNT_STREAMFLAGS_LOOPBACK);
        hr = ToResult(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, 0, 0, native_, nullptr));
        if (hr >= 0) {
            frameBytes_ = native_->nBlockAlign;
            rate_ = native_->nSamplesPerSec;
        }
        return hr;
    }

    HResult SetEventHandle(Event* event) override {
        if (!event || !event->NativeHandle()) return kErrInvalidArg;
        const HRESULT hr = client_->SetEventHandle(static_cast<HANDLE>(event->NativeHandle()));
        if (SUCCEEDED(hr)) event_ = static_cast<HANDLE>(event->NativeHandle());
        return ToResult(hr);
    }

    HResult GetService(AudioCaptureClient** capture) override {
        if (!capture) return kErrInvalidArg;
        if (!frameBytes_) return kErrNotInitialized;
        IAudioCaptureClient* service = nullptr;
        const HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&service));
        if (FAILED(hr)) return ToResult(hr);
        *capture = new WinCaptureClient(mta_, service, frameBytes_, rate_);
        return kOk;
    }

    HResult Start() override {
        // Running since Init: the capture thread's own Start changes nothing (the
        // engine would refuse it with AUDCLNT_E_NOT_STOPPED, and that is no failure).
        if (started_) return kOk;
        const HRESULT hr = client_->Start();
        if (FAILED(hr)) return ToResult(hr);
        started_ = true;
        return kOk;
    }

private:
    HResult FetchMixFormat() {
        if (native_) return kOk;
        return ToResult(client_->GetMixFormat(&native_));
    }

    const SharedMta mta_;
    IAudioClient* client_;
    const bool loopback_;
    WAVEFORMATEX* native_ = nullptr;  // the engine's, freed with CoTaskMemFree
    uint32_t frameBytes_ = 0;         // set once initialised
    uint32_t rate_ = 0;
    HANDLE event_ = nullptr;          // the samples-ready event, once handed over
    bool started_ = false;
};

class WinEndpoint final : public AudioEndpoint {
public:
    WinEndpoint(SharedMta mta, IMMDevice* device, bool loopback)
        : mta_(std::move(mta)), device_(device), loopback_(loopback) {}
    ~WinEndpoint() override { ReleaseInterface(device_); }

    HResult Activate(AudioClient** client) override {
        if (!client) return kErrInvalidArg;
        IAudioClient* audio = nullptr;
        const HRESULT hr =
            device_->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&audio));
        if (FAILED(hr)) return ToResult(hr);
        *client = new WinAudioClient(mta_, audio, loopback_);
        return kOk;
    }

private:
    const SharedMta mta_;
    IMMDevice* device_;
    const bool loopback_;
};

// The diagnostic setting's value, or empty when it is not set.
std::wstring CaptureEndpointSetting() {
    const DWORD size = GetEnvironmentVariableW(kCaptureEndpointVariable, nullptr, 0);
    if (size <= 1) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(kCaptureEndpointVariable, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

bool EndpointMatches(IMMDevice* device, const std::wstring& wanted) {
    LPWSTR id = nullptr;
    if (SUCCEEDED(device->GetId(&id)) && id) {
        const bool same = wanted == id;
        CoTaskMemFree(id);
        if (same) return true;
    }
    IPropertyStore* properties = nullptr;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &properties))) return false;
    PROPVARIANT name;
    PropVariantInit(&name);
    bool same = false;
    if (SUCCEEDED(properties->GetValue(kFriendlyName, &name)) && name.vt == VT_LPWSTR && name.pwszVal)
        same = wanted == name.pwszVal;
    PropVariantClear(&name);
    properties->Release();
    return same;
}

HRESULT FindCaptureEndpoint(IMMDeviceEnumerator* enumerator, const std::wstring& wanted, IMMDevice** found) {
    IMMDeviceCollection* endpoints = nullptr;
    HRESULT hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    endpoints->GetCount(&count);
    hr = static_cast<HRESULT>(kErrNotFound);
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* device = nullptr;
        if (FAILED(endpoints->Item(i, &device))) continue;
        if (EndpointMatches(device, wanted)) {
            *found = device;
            hr = S_OK;
            break;
        }
        device->Release();
    }
    endpoints->Release();
    return hr;
}

class WinEnumerator final : public AudioDeviceEnumerator {
public:
    WinEnumerator(SharedMta mta, IMMDeviceEnumerator* enumerator) : mta_(std::move(mta)), enumerator_(enumerator) {}
    ~WinEnumerator() override { ReleaseInterface(enumerator_); }

    HResult GetDefaultAudioEndpoint(AudioEndpoint** endpoint) override {
        if (!endpoint) return kErrInvalidArg;
        *endpoint = nullptr;
        IMMDevice* device = nullptr;
        const std::wstring capture = CaptureEndpointSetting();
        const HRESULT hr = capture.empty() ? enumerator_->GetDefaultAudioEndpoint(eRender, eMultimedia, &device)
                                           : FindCaptureEndpoint(enumerator_, capture, &device);
        if (FAILED(hr)) return ToResult(hr);
        *endpoint = new WinEndpoint(mta_, device, capture.empty());
        return kOk;
    }

private:
    const SharedMta mta_;
    IMMDeviceEnumerator* enumerator_;
};

}  // namespace

HResult CreateDeviceEnumerator(AudioDeviceEnumerator** enumerator) {
    if (!enumerator) return kErrInvalidArg;
    // The objects are created on the thread that opens the recording (the host's),
    // which is not made to join anything: the usage lets a thread in no apartment
    // create and call them as an implicit member of the multithreaded one. A thread
    // already in a single-threaded apartment stays there, and the objects work from
    // it as well.
    auto mta = std::make_shared<const MtaUsage>();
    IMMDeviceEnumerator* devices = nullptr;
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                        __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&devices));
    if (FAILED(hr)) return ToResult(hr);
    *enumerator = new WinEnumerator(std::move(mta), devices);
    return kOk;
}

void FreeMixFormat(MixFormat* format) { delete format; }

}  // namespace sorvane
