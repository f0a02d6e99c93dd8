// Microphones on Windows: DirectShow audio capture devices through FFmpeg's
// "dshow" input, opened as "audio=<name>" with the name the list shows.
#include "platform/microphone.h"

#include <dshow.h>

#include "core/ansi_to_utf8.h"
#include "core/ffmpeg.h"
#include "core/valid_utf8.h"
#include "platform/device_list.h"

namespace sorvane {
namespace {

constexpr char kInputFormat[] = "dshow";

bool HasAudio(const AVDeviceInfo& device) {
    for (int i = 0; i < device.nb_media_types; ++i)
        if (device.media_types[i] == AVMEDIA_TYPE_AUDIO) return true;
    return false;
}

void FreeDevice(AVDeviceInfo* device) {
    av_free(device->device_name);
    av_free(device->device_description);
    av_free(device->media_types);
    av_free(device);
}

// The name as given when a listed audio device goes by it: dshow opens a device by
// its description (what the list shows) or by its unique name.
std::string ListedName(const AVDeviceInfoList& list, const std::string& name) {
    for (int i = 0; i < list.nb_devices; ++i) {
        const AVDeviceInfo& device = *list.devices[i];
        if (!HasAudio(device)) continue;
        if ((device.device_description && name == device.device_description) ||
            (device.device_name && name == device.device_name))
            return name;
    }
    return {};
}

// FFmpeg 5.1's dshow list fails with EIO when a device category's enumerator is empty,
// as on a machine without a microphone. True when DirectShow itself says that no audio
// capture device exists: that is an empty list, not a failure.
bool NoAudioCaptureDevice() {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool none = false;
    ICreateDevEnum* devices = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   reinterpret_cast<void**>(&devices)))) {
        IEnumMoniker* audio = nullptr;
        const HRESULT listed = devices->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, &audio, 0);
        if (listed == S_FALSE) {
            none = true;  // the category is empty
        } else if (listed == S_OK && audio) {
            IMoniker* first = nullptr;
            none = audio->Next(1, &first, nullptr) != S_OK;
            if (first) first->Release();
        }
        if (audio) audio->Release();
        devices->Release();
    }
    if (SUCCEEDED(joined)) CoUninitialize();
    return none;
}

// An empty list, as avdevice_list_input_sources gives it.
AVDeviceInfoList* EmptyList() {
    auto* list = static_cast<AVDeviceInfoList*>(av_mallocz(sizeof(AVDeviceInfoList)));
    if (list) list->default_device = -1;
    return list;
}

}  // namespace

const char* MicrophoneInputFormatName() { return kInputFormat; }

// dshow stamps packets with the capture graph's reference clock, whose origin has
// nothing to do with av_gettime().
bool MicrophoneTimestampsAreWallClock() { return false; }

// dshow joins the opening thread to a single-threaded apartment and leaves it at
// close; opened on one thread and closed on another, both threads are left unbalanced.
bool MicrophoneOpensOnItsThread() { return true; }

std::string MicrophoneDeviceString(const std::string& hostName) {
    const std::string ansi = AnsiToUtf8(hostName);
    std::string listed;
    AVDeviceInfoList* list = nullptr;
    if (ListMicrophoneSources(&list) >= 0) {
        // UTF-8 reaches every name; hosts written for the ANSI code page pass that,
        // and bytes that are not valid UTF-8 can only be meant so.
        if (ValidUtf8(hostName) == hostName) listed = ListedName(*list, hostName);
        if (listed.empty() && !ansi.empty()) listed = ListedName(*list, ansi);
        avdevice_free_list_devices(&list);
    }
    const std::string& name = listed.empty() ? ansi : listed;
    return name.empty() ? std::string() : "audio=" + name;
}

// dshow's default buffers are half a second: every packet would arrive that late
// and Stop would wait that long for the last one. 20 ms keep packets coming
// steadily (the first one still comes about 70 ms after the stream starts).
void MicrophoneInputOptions(AVDictionary** options) { av_dict_set(options, "audio_buffer_size", "20", 0); }

int ListMicrophoneSources(AVDeviceInfoList** list) {
    AVDeviceInfoList* sources = nullptr;
    const int result = ListInputSources(kInputFormat, &sources);
    if (result == AVERROR(EIO) && NoAudioCaptureDevice()) {
        *list = EmptyList();
        return *list ? 0 : AVERROR(ENOMEM);
    }
    if (result < 0) return result;
    // Cameras leave the list; what stays keeps its order.
    int kept = 0, defaultDevice = -1;
    for (int i = 0; i < sources->nb_devices; ++i) {
        AVDeviceInfo* device = sources->devices[i];
        // A device whose media types are unknown (Wine 8 reports none) may well be a
        // microphone, and nothing else tells: it counts as one.
        if (!MarkUnknownAsAudio(device)) {
            for (int j = i; j < sources->nb_devices; ++j) sources->devices[kept++] = sources->devices[j];
            sources->nb_devices = kept;
            avdevice_free_list_devices(&sources);
            return AVERROR(ENOMEM);
        }
        if (!HasAudio(*device)) {
            FreeDevice(device);
            continue;
        }
        if (i == sources->default_device) defaultDevice = kept;
        sources->devices[kept++] = device;
    }
    sources->nb_devices = kept;
    sources->default_device = defaultDevice;
    *list = sources;
    return 0;
}

}  // namespace sorvane
