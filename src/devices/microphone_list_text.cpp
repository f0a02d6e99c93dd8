// The microphone list as the compact JSON text hosts receive, copied only into room
// the caller said it has.
#include <json/json.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "core/valid_utf8.h"
#include "platform/microphone.h"

namespace sorvane {

int32_t WriteMicrophoneList(const AVDeviceInfoList& list, char* buffer, int32_t* length) {
    Json::Value root(Json::nullValue);
    int32_t count = 0;
    for (int i = 0; i < list.nb_devices; ++i) {
        const AVDeviceInfo* device = list.devices[i];
        // A source without a description is listed by its name, which opens it too.
        const char* name = device->device_description ? device->device_description : device->device_name;
        for (int t = 0; t < device->nb_media_types; ++t) {
            if (device->media_types[t] != AVMEDIA_TYPE_AUDIO) continue;
            Json::Value microphone;
            // Descriptions are UTF-8 on every platform (FFmpeg converts the system's
            // wide names). Made valid first: the JSON writer reads a malformed
            // sequence as if it were whole and would swallow the characters after it.
            microphone["microphone_name"] = ValidUtf8(name ? name : "");
            root.append(microphone);
            ++count;
        }
    }
    // The writer escapes everything outside ASCII, so the text is the same bytes in
    // any code page and goes out as it is.
    const std::string text = Json::FastWriter().write(root);
    const int32_t needed = static_cast<int32_t>(text.size());
    // The capacity is what *length held; a negative one is no room at all.
    const int32_t capacity = buffer ? *length : 0;
    *length = needed;
    if (!buffer) return count;
    if (capacity < needed) return kMicrophoneListTooSmall;
    std::memcpy(buffer, text.data(), text.size());
    return count;
}

}  // namespace sorvane
