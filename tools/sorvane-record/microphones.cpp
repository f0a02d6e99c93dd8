/*
 * Asks the library for its microphones as JSON text, parses it and prints the names. FetchList
 * makes the two-step call, size first and text second, and hands over a buffer cut to the text's
 * length, which ListMicrophones parses by length and not up to a terminator. Errors and the
 * empty-list message go to standard error, so a script reading standard output sees names alone.
 */
#include "microphones.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "print.h"
#include "sorvane.h"

namespace sorvane_record {

namespace {

// A device may arrive between asking for the size and fetching the text.
constexpr int kAttempts = 4;

// The library's list: the count and the text, or false when it could not be listed.
bool FetchList(std::vector<char>* text, int32_t* count) {
    // Each round measures afresh, because the last size is out of date once the list has grown;
    // after four rounds of -2 the fetch gives up.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int32_t length = 0;
        *count = GetMicrophoneList(nullptr, &length);
        if (*count < 0 || length < 0) return false;
        text->assign(static_cast<size_t>(length), '\0');
        *count = GetMicrophoneList(text->data(), &length);
        if (*count >= 0) {
            // The caller takes buffer.size() as the length of the JSON, so the buffer must end
            // where the text does.
            text->resize(static_cast<size_t>(length));
            return true;
        }
        if (*count != -2) return false;  // -2: it grew, ask again
    }
    return false;
}

}  // namespace

int ListMicrophones(bool table) {
    std::vector<char> buffer;
    int32_t count = 0;
    if (!FetchList(&buffer, &count)) {
        Print(stderr, "sorvane-record: the microphones could not be listed (is a sound server running?)\n");
        return 3;
    }
    const int32_t length = static_cast<int32_t>(buffer.size());
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(buffer.data(), buffer.data() + length, &root, &why) || !(root.isNull() || root.isArray())) {
        // When the text parses but its root is, say, an object, why is empty and the fixed wording
        // stands in.
        Print(stderr, "sorvane-record: the microphone list cannot be read: %s\n",
              why.empty() ? "not a JSON array" : why.c_str());
        return 3;
    }
    std::vector<std::string> names;
    // A null root has no elements, so it ends as an empty list. JsonCpp allows a lookup by key on
    // objects only, hence isObject first; entries without a string name are skipped.
    for (const Json::Value& mic : root)
        if (mic.isObject() && mic["microphone_name"].isString()) names.push_back(mic["microphone_name"].asString());
    if (names.empty()) {
        Print(stderr, "sorvane-record: no microphones\n");
        return 0;
    }
    if (!table) {
        for (const std::string& name : names) Print(stdout, "%s\n", name.c_str());
        return 0;
    }
    Print(stdout, "%3s  %s\n", "#", "microphone (pass the name to --mic)");
    for (size_t i = 0; i < names.size(); ++i) Print(stdout, "%3zu  %s\n", i + 1, names[i].c_str());
    return 0;
}

}  // namespace sorvane_record
