// Any set of device descriptions gives an ASCII JSON array that parses back to the
// same names, of the size asked for first; one byte less room writes nothing, and
// nothing is ever written past the room given.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "core/valid_utf8.h"
#include "platform/microphone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Descriptions are the input split at 0xFF bytes; each device is audio, some twice.
    std::vector<std::string> names(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF)
            names.emplace_back();
        else
            names.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<AVDeviceInfo> devices(names.size());
    std::vector<AVDeviceInfo*> pointers;
    enum AVMediaType audioTwice[2] = {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO};
    enum AVMediaType videoThenAudio[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    for (size_t i = 0; i < names.size(); ++i) {
        devices[i] = AVDeviceInfo{};
        devices[i].device_name = const_cast<char*>("source");
        devices[i].device_description = names[i].data();
        devices[i].media_types = (i % 3 == 2) ? audioTwice : videoThenAudio;
        devices[i].nb_media_types = 2;
        pointers.push_back(&devices[i]);
    }
    AVDeviceInfoList list{};
    list.devices = pointers.data();
    list.nb_devices = static_cast<int>(pointers.size());

    int32_t needed = -1;
    const int32_t count = sorvane::WriteMicrophoneList(list, nullptr, &needed);
    if (needed <= 0) std::abort();
    // The room given, then guard bytes.
    std::string buffer(static_cast<size_t>(needed) + 64, '\x7f');
    int32_t length = needed - 1;
    if (sorvane::WriteMicrophoneList(list, buffer.data(), &length) != sorvane::kMicrophoneListTooSmall ||
        length != needed || buffer.find_first_not_of('\x7f') != std::string::npos)
        std::abort();
    length = needed;
    if (sorvane::WriteMicrophoneList(list, buffer.data(), &length) != count || length != needed ||
        buffer.find_first_not_of('\x7f', static_cast<size_t>(needed)) != std::string::npos)
        std::abort();
    const std::string text = buffer.substr(0, static_cast<size_t>(length));
    if (text.back() != '\n') std::abort();
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root) || !root.isArray() || root.size() != static_cast<unsigned>(count)) std::abort();
    unsigned k = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string expected = sorvane::ValidUtf8(names[i]);
        for (int t = 0; t < (i % 3 == 2 ? 2 : 1); ++t, ++k)
            if (root[k]["microphone_name"].asString() != expected) std::abort();
    }
    return 0;
}
