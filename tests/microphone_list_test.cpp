// The microphone list without a sound server, and the text made from device lists
// that no server could offer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "platform/microphone.h"
#include "sorvane.h"

namespace {

constexpr char kUntouched = 0x5A;

struct FakeDevice {
    const char* name;
    const char* description;  // null: the device has none
    std::vector<AVMediaType> types;
};

// A list allocated the way FFmpeg's own are, so that FFmpeg frees it.
class DeviceList {
public:
    explicit DeviceList(const std::vector<FakeDevice>& devices) {
        list_ = static_cast<AVDeviceInfoList*>(av_mallocz(sizeof(AVDeviceInfoList)));
        for (const FakeDevice& d : devices) {
            auto* info = static_cast<AVDeviceInfo*>(av_mallocz(sizeof(AVDeviceInfo)));
            info->device_name = av_strdup(d.name);
            info->device_description = d.description ? av_strdup(d.description) : nullptr;
            if (!d.types.empty()) {
                info->media_types = static_cast<AVMediaType*>(av_malloc_array(d.types.size(), sizeof(AVMediaType)));
                for (size_t i = 0; i < d.types.size(); ++i) info->media_types[i] = d.types[i];
                info->nb_media_types = static_cast<int>(d.types.size());
            }
            av_dynarray_add(&list_->devices, &list_->nb_devices, info);
        }
    }
    ~DeviceList() { avdevice_free_list_devices(&list_); }
    const AVDeviceInfoList& operator*() const { return *list_; }

private:
    AVDeviceInfoList* list_ = nullptr;
};

constexpr AVMediaType kAudio = AVMEDIA_TYPE_AUDIO;
constexpr AVMediaType kVideo = AVMEDIA_TYPE_VIDEO;

struct ListCase {
    const char* label;
    std::vector<FakeDevice> devices;
    std::string text;                  // the whole text handed over
    std::vector<std::string> escaped;  // each listed name as the text writes it
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class MicrophoneListText : public ::testing::TestWithParam<ListCase> {};

TEST_P(MicrophoneListText, ListsEachAudioTypeOnceWithItsDescription) {
    const ListCase& c = GetParam();
    const DeviceList list(c.devices);
    std::vector<char> buffer(4096, kUntouched);
    int32_t length = static_cast<int32_t>(buffer.size());
    const int32_t count = sorvane::WriteMicrophoneList(*list, buffer.data(), &length);

    EXPECT_EQ(count, static_cast<int32_t>(c.escaped.size()));
    ASSERT_EQ(length, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(std::string(buffer.data(), length), c.text);
    for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUntouched) << "byte " << i;

    if (c.escaped.empty()) {
        EXPECT_EQ(length, 5);
    } else {
        // Each object's fixed 22 bytes, the commas, the brackets and the line feed.
        size_t names = 0;
        for (const auto& e : c.escaped) names += e.size();
        EXPECT_EQ(static_cast<size_t>(length), 2 + 23 * c.escaped.size() + names);
    }
    for (char ch : c.text) EXPECT_EQ(static_cast<unsigned char>(ch) & 0x80, 0) << "not ASCII";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MicrophoneListText,
    ::testing::Values(
        ListCase{"NoDevice", {}, "null\n", {}},
        ListCase{"OnlyVideo", {{"cam", "Camera", {kVideo}}, {"none", "Nothing", {}}}, "null\n", {}},
        ListCase{"TwoDevices",
                 {{"a", "A", {kAudio}}, {"b", "B", {kAudio}}},
                 "[{\"microphone_name\":\"A\"},{\"microphone_name\":\"B\"}]\n",
                 {"A", "B"}},
        ListCase{"VideoAndAudioListedVideoOnlyNot",
                 {{"cam", "Camera", {kVideo}}, {"usb", "USB Headset", {kVideo, kAudio}}, {"x", "Mute", {}}},
                 "[{\"microphone_name\":\"USB Headset\"}]\n",
                 {"USB Headset"}},
        ListCase{"AudioListedTwiceGivesTwoObjects",
                 {{"d", "Dual", {kAudio, kVideo, kAudio}}},
                 "[{\"microphone_name\":\"Dual\"},{\"microphone_name\":\"Dual\"}]\n",
                 {"Dual", "Dual"}},
        ListCase{"QuoteBackslashUmlautSolidus",
                 {{"q", "Mic \"Zwei\" K\xC3\xA4se/1\\", {kAudio}}},
                 "[{\"microphone_name\":\"Mic \\\"Zwei\\\" K\\u00e4se/1\\\\\"}]\n",
                 {"Mic \\\"Zwei\\\" K\\u00e4se/1\\\\"}},
        ListCase{"ControlCharacters",
                 {{"c", "a\b\f\n\r\t\x01\x1f", {kAudio}}},
                 "[{\"microphone_name\":\"a\\b\\f\\n\\r\\t\\u0001\\u001f\"}]\n",
                 {"a\\b\\f\\n\\r\\t\\u0001\\u001f"}},
        ListCase{"BeyondTheBasicPlane",
                 {{"e", "\xF0\x9F\x8E\xA4 \xE2\x82\xAC", {kAudio}}},
                 "[{\"microphone_name\":\"\\ud83c\\udfa4 \\u20ac\"}]\n",
                 {"\\ud83c\\udfa4 \\u20ac"}},
        ListCase{"MalformedUtf8", {{"m", "x\xFFy", {kAudio}}}, "[{\"microphone_name\":\"x\\ufffdy\"}]\n", {"x\\ufffdy"}},
        ListCase{"NoDescriptionListsTheName",
                 {{"alsa_input.usb", nullptr, {kAudio}}},
                 "[{\"microphone_name\":\"alsa_input.usb\"}]\n",
                 {"alsa_input.usb"}}),
    [](const auto& info) { return std::string(info.param.label); });

// How much room a call offers: a fixed capacity, or the text's own size plus some.
struct CapacityCase {
    const char* label;
    bool emptyList;     // no microphone ("null\n") instead of two
    bool nullBuffer;    // asks for the size only
    bool relative;      // capacity is the text's size plus `capacity`
    int32_t capacity;
    bool fits;          // the text is copied and the count returned
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.label; }

class MicrophoneListCapacity : public ::testing::TestWithParam<CapacityCase> {};

// The buffer sits inside guard bytes; whatever the capacity says, nothing is written
// outside the text's own bytes, and nothing at all when it does not fit.
TEST_P(MicrophoneListCapacity, NeverWritesPastTheCapacityAndAlwaysTellsTheSize) {
    const CapacityCase& c = GetParam();
    const DeviceList list(c.emptyList ? std::vector<FakeDevice>{}
                                      : std::vector<FakeDevice>{{"a", "Alpha", {kAudio}}, {"b", "Beta", {kAudio}}});
    const std::string text = c.emptyList ? "null\n" : "[{\"microphone_name\":\"Alpha\"},{\"microphone_name\":\"Beta\"}]\n";
    const int32_t needed = static_cast<int32_t>(text.size());
    constexpr size_t kGuard = 64;
    std::vector<char> memory(kGuard + 4096 + kGuard, kUntouched);
    char* buffer = c.nullBuffer ? nullptr : memory.data() + kGuard;
    int32_t length = c.relative ? needed + c.capacity : c.capacity;

    const int32_t result = sorvane::WriteMicrophoneList(*list, buffer, &length);

    EXPECT_EQ(length, needed) << "the size needed, whatever the outcome";
    EXPECT_EQ(result, c.fits ? (c.emptyList ? 0 : 2) : sorvane::kMicrophoneListTooSmall);
    const size_t written = c.fits && buffer ? text.size() : 0;
    EXPECT_EQ(std::string(memory.data() + kGuard, written), text.substr(0, written));
    for (size_t i = 0; i < memory.size(); ++i)
        if (i < kGuard || i >= kGuard + written) {
            ASSERT_EQ(memory[i], kUntouched) << "byte " << i - kGuard;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, MicrophoneListCapacity,
    ::testing::Values(CapacityCase{"NullBufferAsksForTheSize", false, true, false, 0, true},
                      CapacityCase{"NullBufferIgnoresTheCapacity", false, true, false, -99, true},
                      CapacityCase{"SixteenBytes", false, false, false, 16, false},
                      CapacityCase{"OneByteShort", false, false, true, -1, false},
                      CapacityCase{"ExactSize", false, false, true, 0, true},
                      CapacityCase{"MoreThanNeeded", false, false, true, 1000, true},
                      CapacityCase{"ZeroIsNoRoom", false, false, false, 0, false},
                      CapacityCase{"NegativeIsNoRoom", false, false, false, -7, false},
                      CapacityCase{"LargestCapacity", false, false, false, INT32_MAX, true},
                      CapacityCase{"EmptyListAsksForTheSize", true, true, false, 0, true},
                      CapacityCase{"EmptyListExactSize", true, false, false, 5, true},
                      CapacityCase{"EmptyListOneByteShort", true, false, false, 4, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a server nothing can be listed: -1, whether the call fills or only asks,
// and neither the buffer nor the length changes.
TEST(MicrophoneList, WithoutASoundServerFailsAndLeavesBufferAndLengthAlone) {
    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "null buffer" : "buffer");
        std::vector<char> buffer(256, kUntouched);
        int32_t length = 12345;
        EXPECT_EQ(GetMicrophoneList(ask ? nullptr : buffer.data(), &length), -1);
        EXPECT_EQ(length, 12345);
        for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUntouched) << "byte " << i;
    }
}

TEST(MicrophoneList, RecordToolReportsTheFailure) {
    const std::string tool =
        (std::filesystem::path(SORVANE_TEST_OUTPUT).parent_path() / "tools/sorvane-record/sorvane-record").string();
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
    FILE* out = popen((tool + " --list-mics 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(text.find("could not be listed"), std::string::npos) << text;
}

}  // namespace
