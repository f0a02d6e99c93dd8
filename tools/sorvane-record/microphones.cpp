#include "microphones.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sorvane.h"

namespace sorvane_record {

int ListMicrophones(bool table) {
    // GetMicrophoneList takes no capacity: a host can only size generously.
    std::vector<char> buffer(1 << 20);
    int32_t length = 0;
    const int32_t count = GetMicrophoneList(buffer.data(), &length);
    if (count < 0) {
        std::fprintf(stderr, "sorvane-record: the microphones could not be listed (is a sound server running?)\n");
        return 3;
    }
    if (length < 0 || static_cast<size_t>(length) > buffer.size()) {
        std::fprintf(stderr, "sorvane-record: the microphone list has an impossible length (%d)\n", length);
        return 3;
    }
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(buffer.data(), buffer.data() + length, &root, &why) || !(root.isNull() || root.isArray())) {
        std::fprintf(stderr, "sorvane-record: the microphone list cannot be read: %s\n",
                     why.empty() ? "not a JSON array" : why.c_str());
        return 3;
    }
    std::vector<std::string> names;
    for (const Json::Value& mic : root)
        if (mic.isObject() && mic["microphone_name"].isString()) names.push_back(mic["microphone_name"].asString());
    if (names.empty()) {
        std::fprintf(stderr, "sorvane-record: no microphones\n");
        return 0;
    }
    if (!table) {
        for (const std::string& name : names) std::printf("%s\n", name.c_str());
        return 0;
    }
    std::printf("%3s  %s\n", "#", "microphone (pass the name to --mic)");
    for (size_t i = 0; i < names.size(); ++i) std::printf("%3zu  %s\n", i + 1, names[i].c_str());
    return 0;
}

}  // namespace sorvane_record
