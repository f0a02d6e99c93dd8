// Microphones on Linux: PulseAudio sources through FFmpeg's "pulse" input, which
// opens a source by its name.
#include "platform/microphone.h"

#include "core/ansi_to_utf8.h"
#include "core/ffmpeg.h"
#include "platform/device_list.h"

namespace sorvane {
namespace {

constexpr char kInputFormat[] = "pulse";

bool Equals(const char* a, const std::string& b) { return a && b == a; }

}  // namespace

const char* MicrophoneInputFormatName() { return kInputFormat; }

// FFmpeg's pulse input stamps each packet with av_gettime() less the latency.
bool MicrophoneTimestampsAreWallClock() { return true; }

std::string MicrophoneDeviceString(const std::string& hostName) {
    const std::string name = AnsiToUtf8(hostName);
    AVDeviceInfoList* list = nullptr;
    if (ListMicrophoneSources(&list) < 0) return name;  // the open reports it
    // Descriptions first: they are what the list shows the host; then source names.
    // PipeWire opens its default source for a name it does not know, so anything
    // else is refused here.
    std::string device;
    for (int i = 0; i < list->nb_devices && device.empty(); ++i) {
        const AVDeviceInfo* entry = list->devices[i];
        if (Equals(entry->device_description, name) && entry->device_name) device = entry->device_name;
    }
    for (int i = 0; i < list->nb_devices && device.empty(); ++i)
        if (Equals(list->devices[i]->device_name, name)) device = name;
    avdevice_free_list_devices(&list);
    return device;
}

// The pulse input uses no object apartments: it stays open from Init on, and what
// it buffered before the first image is dropped by its wall-clock stamps.
bool MicrophoneOpensOnItsThread() { return false; }

// The pulse input's defaults already deliver small packets.
void MicrophoneInputOptions(AVDictionary**) {}

int ListMicrophoneSources(AVDeviceInfoList** list) {
    AVDeviceInfoList* sources = nullptr;
    const int result = ListInputSources(kInputFormat, &sources);
    if (result < 0) return result;
    for (int i = 0; i < sources->nb_devices; ++i) {
        // FFmpeg's pulse entries carry no media types; every source captures sound.
        if (!MarkUnknownAsAudio(sources->devices[i])) {
            avdevice_free_list_devices(&sources);
            return AVERROR(ENOMEM);
        }
    }
    *list = sources;
    return 0;
}

}  // namespace sorvane
