#pragma once
// Device lists that do not say what an entry captures: such an entry is taken to
// capture sound, the one thing a microphone list holds.
#include "core/ffmpeg.h"

namespace sorvane {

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
