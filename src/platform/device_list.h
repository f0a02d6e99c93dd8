#pragma once
// What both systems' microphone lists share: the input's source list, and entries
// that do not say what they capture taken to capture sound, the one thing a
// microphone list holds.
#include "core/ffmpeg.h"

namespace sorvane {

// The sources FFmpeg's input of this name lists into *sources (freed with
// avdevice_free_list_devices); an AVERROR, and *sources null, when it cannot.
inline int ListInputSources(const char* inputFormat, AVDeviceInfoList** sources) {
    *sources = nullptr;
    const AVInputFormat* format = av_find_input_format(inputFormat);
    if (!format) return AVERROR(ENOSYS);
    const int result = avdevice_list_input_sources(format, nullptr, nullptr, sources);
    if (result < 0) avdevice_free_list_devices(sources);
    return result;
}

// Gives an entry without media types the one type audio. False when out of memory.
inline bool MarkUnknownAsAudio(AVDeviceInfo* device) {
    if (device->nb_media_types > 0) return true;
    auto* types = static_cast<AVMediaType*>(av_malloc(sizeof(AVMediaType)));
    if (!types) return false;
    types[0] = AVMEDIA_TYPE_AUDIO;
    av_free(device->media_types);
    device->media_types = types;
    device->nb_media_types = 1;
    return true;
}

}  // namespace sorvane
