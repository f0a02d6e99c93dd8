// What the Windows build did under Wine, read back on Linux with the same means as
// the Linux suite. scripts/test-windows runs the host (tests/windows/wine_host.cpp)
// and then this program with SORVANE_WINE_RESULTS naming the directory it filled:
//   video/, boundary/    the host's commands of the same name, host.log its stdout
//   list/, list-noserver/  GetMicrophoneList with and without the sound server;
//                        list/sources.txt holds the server's source descriptions
//   speaker/, mic/, mixed/, endpoint/, mic_ansi/, mic_utf8/  sound recordings
//                        (endpoint: the loopback layer's diagnostic capture endpoint in
//                        place of loopback; mic_ansi: a microphone named in the ANSI code
//                        page; mic_utf8: one named outside it, passed in UTF-8)
//   mic_lossy/           that name in the ANSI code page, which loses characters
//   speaker_restart/     a recording during which the sound server restarts
//   tool_list/, tool_mixed/, tool_tls/  sorvane-record.exe: --list-mics, a mixed
//                        recording, and MPEG-TS through TLS (received.ts: what the
//                        listener got)
//   tool_path/, tool_images/, tool_mic_utf8/  the tool with names outside the ANSI
//                        code page: an output in such a folder, an image read from
//                        one, such a microphone
//   tool_console/        --list-mics on a terminal (Wine's console), as it received it
//   exit_mkv/, exit_mp4/ a host that returned from main 3 s into a recording, no Stop
//   unload_running/, unload_stopped/  a host that unloaded the DLL with FreeLibrary 3 s
//                        into a recording, without Stop and right after it
// With SORVANE_WINE_ENCODER=libopenh264 (the LGPL DLL) it is run on the video and
// sound folders only, and the video's level is the one OpenH264 states.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "../cases.h"
#include "h264_levels.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"

using namespace sorvane_test;
using namespace sorvane_wine;

namespace {

constexpr double kMatchDb = 30;  // as the Linux recording tests

std::string Results() {
    const char* dir = std::getenv("SORVANE_WINE_RESULTS");
    return dir ? dir : "";
}

std::string Path(const std::string& relative) { return Results() + "/" + relative; }

// The DLL under test is the LGPL build's (scripts/test-windows --lgpl sets it).
bool EncoderIsOpenH264() {
    const char* encoder = std::getenv("SORVANE_WINE_ENCODER");
    return encoder && std::string(encoder) == "libopenh264";
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// The host's standard output went through the Windows C runtime's text mode.
std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string text;
    if (!ReadText(path, &text)) return {};
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One take's key=value lines; "callback" lines in order.
struct TakeReport {
    bool found = false;
    std::map<std::string, std::string> values;
    std::vector<std::pair<int32_t, int64_t>> callbacks;
    int Int(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : std::stoi(it->second);
    }
    double Seconds() const {
        auto it = values.find("seconds");
        return it == values.end() ? 0 : std::stod(it->second);
    }
};

TakeReport ReadTake(const std::string& path) {
    TakeReport report;
    std::string text;
    if (!ReadText(path, &text)) return report;
    report.found = true;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "callback") {
            std::istringstream v(value);
            int32_t frame = 0;
            int64_t ms = 0;
            v >> frame >> ms;
            report.callbacks.emplace_back(frame, ms);
        } else {
            report.values[key] = value;
        }
    }
    return report;
}

// What the library printed between the host's marker `from` and the next marker.
// Markers are matched by their start; npos-safe: a missing marker gives "<missing>".
class MarkedLog {
public:
    explicit MarkedLog(const std::string& path) {
        std::string text;
        found_ = ReadText(path, &text);
        text_ = WithoutCarriageReturns(text);
    }
    bool found() const { return found_; }
    const std::string& text() const { return text_; }

    std::string After(const std::string& marker) const {
        const std::string start = std::string(kMarker) + marker;
        size_t at = text_.find(start);
        if (at == std::string::npos) return "<missing " + marker + ">";
        at = text_.find('\n', at);
        if (at == std::string::npos) return "<missing end of " + marker + ">";
        ++at;
        size_t end = text_.find(kMarker, at);
        if (end == std::string::npos) end = text_.size();
        return text_.substr(at, end - at);
    }
    // The marker line's words after the marker's own.
    std::string Line(const std::string& marker) const {
        const std::string start = std::string(kMarker) + marker;
        const size_t at = text_.find(start);
        if (at == std::string::npos) return "<missing " + marker + ">";
        const size_t end = text_.find('\n', at);
        return text_.substr(at + start.size(), end - at - start.size());
    }

private:
    bool found_ = false;
    std::string text_;
};

// Every host run ended by itself with exit code 0: no crash, no hang cut short.
TEST(WineResults, EveryHostRunEndedNormally) {
    ASSERT_FALSE(Results().empty()) << "set SORVANE_WINE_RESULTS (scripts/test-windows does)";
    std::string text;
    ASSERT_TRUE(ReadText(Path("exits.txt"), &text)) << Path("exits.txt");
    std::istringstream lines(text);
    std::string line;
    int runs = 0;
    while (std::getline(lines, line)) {
        ++runs;
        EXPECT_NE(line.find(": exit 0"), std::string::npos) << line;
    }
    EXPECT_EQ(runs, 23);
}

// --- recordings without sound -------------------------------------------------------

class WineVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(WineVideo, ReadsBackAsOnLinux) {
    const VideoCase& c = GetParam();
    const std::string base = Path(std::string("video/") + c.name);
    const TakeReport take = ReadTake(base + ".txt");
    ASSERT_TRUE(take.found) << base << ".txt";
    ASSERT_EQ(take.Int("init"), 1);
    ASSERT_EQ(take.Int("done"), 1);

    const std::string path = base + c.ext;
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened) << path;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    // OpenH264 (the LGPL build) states the lowest level the stream needs; x264 is given
    // the library's.
    ExpectRecordedVideo(*video, c.outWidth, c.outHeight, c.fps,
                        EncoderIsOpenH264() ? LowestH264Level(c.outWidth, c.outHeight, c.fps) : 0);
    ExpectFramesForLength(video->packets, take.Seconds(), c.fps);
    // Every container keeps the audio track: silence, or in the fragmented MP4 an empty one.
    EXPECT_NE(info.Find(AVMEDIA_TYPE_AUDIO), nullptr);

    // The frame numbers restart with every recording, one callback per packet.
    ASSERT_EQ(static_cast<int64_t>(take.callbacks.size()), video->packets);
    for (size_t i = 0; i < take.callbacks.size(); ++i) {
        ASSERT_EQ(take.callbacks[i].first, static_cast<int32_t>(i));
        ASSERT_EQ(take.callbacks[i].second, static_cast<int64_t>(i) * 1000 / c.fps) << "frame " << i;
    }

    const std::vector<uint8_t> image = ReadBytes(base + ".image");
    ASSERT_EQ(image.size(), static_cast<size_t>(c.width) * c.height * c.bytesPerPixel);
    const std::vector<uint8_t> expected =
        ExpectedWindow(image, c.width, c.bytesPerPixel, c.cropX, c.cropY, c.outWidth, c.outHeight, c.flag);
    const std::vector<RgbFrame> frames = DecodeVideo(path, 3);
    ASSERT_FALSE(frames.empty());
    for (const RgbFrame& frame : frames) {
        ASSERT_EQ(frame.rgb.size(), expected.size());
        EXPECT_GT(Psnr(frame.rgb.data(), expected.data(), expected.size()), kMatchDb) << "pts " << frame.pts;
    }

    if (c.timecodeInMetadata) {
        const std::vector<std::string> values = MetadataValues(path, "timecode");
        EXPECT_NE(std::find(values.begin(), values.end(), c.timecode), values.end()) << c.timecode;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, WineVideo, ::testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WineVideoLog, EachRecordingInTheRowFinishes) {
    const MarkedLog log(Path("video/host.log"));
    ASSERT_TRUE(log.found());
    for (const VideoCase& c : kVideoCases) {
        SCOPED_TRACE(c.name);
        // OpenH264 has no constant quality: its build says the bit rate it encodes at.
        if (EncoderIsOpenH264())
            EXPECT_TRUE(std::regex_match(log.After(std::string("init ") + c.name),
                                         std::regex("Record: No Audio\nH\\.264 encoder: libopenh264, profile High, "
                                                    "[1-9][0-9]* kb/s\n")))
                << log.After(std::string("init ") + c.name);
        else
            EXPECT_EQ(log.After(std::string("init ") + c.name), "Record: No Audio\n");
        // Whatever the recording printed, it ends once, with "All done!" as its last line.
        const std::string all = log.text();
        const size_t from = all.find(std::string(kMarker) + "init " + c.name);
        const size_t to = all.find(std::string(kMarker) + "done " + c.name);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        const std::string part = all.substr(from, to - from);
        EXPECT_NE(part.find("All done!\n"), std::string::npos) << part;
        EXPECT_EQ(part.find("All done!\n"), part.rfind("All done!\n"));
    }
}

// --- two outputs, split -------------------------------------------------------------

// Whether the first video packet of a file is a keyframe.
bool StartsWithKeyframe(const std::string& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return false;
    bool key = false;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(input, packet) >= 0) {
            const bool video = input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            key = packet->flags & AV_PKT_FLAG_KEY;
            av_packet_unref(packet);
            if (video) break;
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&input);
    return key;
}

// Both outputs of one encode in numbered parts beside each other in the dotted folder:
// the same frames part for part, each part from a keyframe, a second in each whole one.
TEST(WineSplit, TwoOutputsFromOneEncodeSplitIntoTheSameParts) {
    const MarkedLog log(Path("video/host.log"));
    ASSERT_TRUE(log.found());
    EXPECT_NE(log.text().find(std::string(kMarker) + "split-done 1 1 1"), std::string::npos) << log.text();
    const auto part = [](const char* name, int n, const char* ext) {
        char number[16];
        std::snprintf(number, sizeof number, "-%03d", n);
        return Path(std::string("video/") + kSplitFolder + "/" + name + number + ext);
    };
    int parts = 0;
    for (int n = 1; std::ifstream(part("first", n, ".mkv")).good(); ++n) {
        SCOPED_TRACE(part("first", n, ".mkv"));
        const MediaInfo mkv = ReadMedia(part("first", n, ".mkv")), mp4 = ReadMedia(part("second", n, ".mp4"));
        ASSERT_TRUE(mkv.opened && mp4.opened);
        const StreamInfo *a = mkv.Find(AVMEDIA_TYPE_VIDEO), *b = mp4.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->packets, b->packets);
        EXPECT_NEAR(a->durationSeconds, b->durationSeconds, 0.05);
        EXPECT_TRUE(StartsWithKeyframe(part("first", n, ".mkv")));
        EXPECT_TRUE(StartsWithKeyframe(part("second", n, ".mp4")));
        if (std::ifstream(part("first", n + 1, ".mkv")).good()) {
            EXPECT_EQ(a->packets, kSplitLength * 30);
        }
        parts = n;
    }
    EXPECT_GE(parts, 3);
    EXPECT_FALSE(std::ifstream(part("second", parts + 1, ".mp4")).good());
    EXPECT_FALSE(std::ifstream(Path(std::string("video/") + kSplitFolder + "/first.mkv")).good());
}

// --- bad arguments ------------------------------------------------------------------

std::string Expand(const char* message, const std::string& path) {
    std::string text = message;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

TEST(WineBoundary, BadInitArgumentsAreRefusedWithTheirMessage) {
    const MarkedLog log(Path("boundary/host.log"));
    ASSERT_TRUE(log.found());
    for (const BadInit& c : kBadInits) {
        SCOPED_TRACE(c.name);
        const std::string path = c.file ? c.file : "";
        const std::string marker = std::string("case ") + c.name + "|" + path;
        EXPECT_EQ(log.After(marker), Expand(c.message, path));
        // Refused, done (nothing is prepared: a host's Stop(); while (!IsDone()) ends at
        // once), and the next image is refused without touching anything.
        const std::string all = log.text();
        const size_t at = all.find(std::string(kMarker) + marker);
        ASSERT_NE(at, std::string::npos);
        const size_t result = all.find(std::string(kMarker) + "result ", at);
        ASSERT_NE(result, std::string::npos);
        EXPECT_EQ(all.substr(result + std::strlen(kMarker), 10), "result 0 1");
        const size_t eol = all.find('\n', result);
        const size_t after = all.find(std::string(kMarker) + "after", eol);
        ASSERT_NE(after, std::string::npos);
        EXPECT_EQ(all.substr(eol + 1, after - eol - 1), kNotPrepared);
    }
}

TEST(WineBoundary, ASecondInitRemovesTheFirstOnesEmptyFile) {
    const MarkedLog log(Path("boundary/host.log"));
    ASSERT_TRUE(log.found());
    ASSERT_EQ(log.Line("discard-result"), " 1 1") << log.After("discard-first");
    EXPECT_EQ(log.Line("discard-done"), " 1");
    std::ifstream discarded(Path(std::string("boundary/") + kDiscardedName));
    EXPECT_FALSE(discarded.is_open()) << kDiscardedName << " is still there";
}

TEST(WineBoundary, NullImagesAndTimecodesAreRefusedAndTheRecordingGoesOn) {
    const MarkedLog log(Path("boundary/host.log"));
    ASSERT_TRUE(log.found());
    EXPECT_EQ(log.Line("null-image"), " 1");
    EXPECT_EQ(log.After("null-image"), kNullImage);
    EXPECT_EQ(log.After("null-timecode"), kNullTimecode);
    // Said once per recording: the second null image is not repeated.
    EXPECT_EQ(log.After("null-both"), "");
    EXPECT_EQ(log.Line("nulls-record"), " 0") << "a refused image must not start the recording";
    EXPECT_EQ(log.Line("nulls-done"), " 1");
    const MediaInfo info = ReadMedia(Path("boundary/nulls.mkv"));
    ASSERT_TRUE(info.opened);
    ASSERT_TRUE(info.Find(AVMEDIA_TYPE_VIDEO));
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 0);
}

TEST(WineBoundary, MicrophoneListRefusesANullLengthAndTouchesNothing) {
    const MarkedLog log(Path("boundary/host.log"));
    ASSERT_TRUE(log.found());
    EXPECT_EQ(log.After("list-null-length"), kListNulls);
    EXPECT_EQ(log.Line("list-null-both"), " -1 1");
    EXPECT_EQ(log.After("list-null-both"), kListNulls);
    EXPECT_EQ(log.Line("list-null-end"), " -1");
}

// --- the microphone list ------------------------------------------------------------

std::vector<std::string> ListedNames(const std::string& json, bool* ok) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(json);
    *ok = Json::parseFromStream(builder, in, &root, &errors);
    std::vector<std::string> names;
    if (*ok && root.isArray())
        for (const Json::Value& entry : root) names.push_back(entry["microphone_name"].asString());
    return names;
}

TEST(WineMicrophoneList, ListsTheServersSourcesAsJson) {
    const TakeReport report = ReadTake(Path("list/list.txt"));
    ASSERT_TRUE(report.found);
    std::string json, sources;
    ASSERT_TRUE(ReadText(Path("list/list.json"), &json));
    ASSERT_TRUE(ReadText(Path("list/sources.txt"), &sources));
    // Asked first, then fetched into exactly that much room; 16 bytes are refused
    // with the size, and not one byte around the buffers changes.
    EXPECT_EQ(report.Int("needed"), static_cast<int>(json.size()));
    EXPECT_EQ(report.Int("length"), static_cast<int>(json.size()));
    EXPECT_EQ(report.Int("behind"), 1) << "the bytes around the text must stay as they were";
    EXPECT_EQ(report.Int("small"), -2);
    EXPECT_EQ(report.Int("small_length"), static_cast<int>(json.size()));
    EXPECT_EQ(report.Int("small_untouched"), 1);
    bool ok = false;
    const std::vector<std::string> names = ListedNames(json, &ok);
    ASSERT_TRUE(ok) << json;
    // The compact writer's text exactly: no white space between tokens, one line feed.
    Json::Value root;
    for (const std::string& name : names) {
        Json::Value entry;
        entry["microphone_name"] = name;
        root.append(entry);
    }
    EXPECT_EQ(json, Json::FastWriter().write(root));
    // Names outside ASCII are escaped: the text itself is ASCII.
    EXPECT_NE(json.find("Sorvane-Mikro-\\u00e4"), std::string::npos) << json;
    EXPECT_NE(json.find("Sorvane-Mikro-\\u00e4\\u00f6\\u00fc-\\u65e5\\u672c"), std::string::npos) << json;
    EXPECT_EQ(report.Int("result"), static_cast<int>(names.size()));
    EXPECT_EQ(report.Int("asked"), static_cast<int>(names.size()));
    // Every source the server offers is listed (Wine names a source by its
    // description, cut to the 31 characters of a wave-in device name).
    std::istringstream lines(sources);
    std::string description;
    int expected = 0;
    while (std::getline(lines, description)) {
        if (description.empty()) continue;
        ++expected;
        const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n == description || (n.size() >= 31 && description.rfind(n, 0) == 0);
        });
        EXPECT_TRUE(listed) << description << " missing from " << json;
    }
    EXPECT_GT(expected, 0);
}

TEST(WineMicrophoneList, WithoutASoundServerNothingIsListedAndNothingBreaks) {
    const TakeReport report = ReadTake(Path("list-noserver/list.txt"));
    ASSERT_TRUE(report.found);
    std::string json;
    ASSERT_TRUE(ReadText(Path("list-noserver/list.json"), &json));
    EXPECT_EQ(report.Int("behind"), 1);
    // No capture device (dshow's enumerator is empty without a server): the empty list,
    // "null" and a line feed, 0 devices, asked or not.
    EXPECT_EQ(report.Int("asked"), 0);
    EXPECT_EQ(report.Int("needed"), 5);
    EXPECT_EQ(report.Int("small"), 0);
    EXPECT_EQ(report.Int("small_length"), 5);
    EXPECT_EQ(report.Int("small_untouched"), 1);
    EXPECT_EQ(report.Int("result"), 0);
    EXPECT_EQ(report.Int("length"), 5);
    EXPECT_EQ(json, "null\n");
}

// --- sound --------------------------------------------------------------------------

struct SoundCase {
    const char* name;        // results folder and file name
    const char* modeLine;    // what Init prints for the mode
    std::vector<double> tones;  // expected in the middle of the track
    bool fromTheStart = false;  // the first tone is there from the first half second on
};

// The recording at `path` holds both streams, the sound as long as the picture, and
// `tones` (none else) in its second before the last half; with `fromTheStart` the
// first of them already in the first half second.
void ExpectTheTones(const std::string& path, const std::vector<double>& tones, bool fromTheStart) {
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened) << path;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.5);

    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_EQ(rate, 44100);
    ASSERT_GT(sound.size(), static_cast<size_t>(4 * rate));
    // The second before the last half: past Wine's late start and the encoder's edges.
    const size_t from = sound.size() - 3 * static_cast<size_t>(rate) / 2;
    double weakest = 1;
    for (double tone : tones) {
        const double level = MedianToneLevel(sound, rate, tone, from, rate, rate / 20);
        EXPECT_GT(level, 0.1) << tone << " Hz";
        weakest = std::min(weakest, level);
    }
    for (double other : {440.0, 1500.0, 2000.0})
        EXPECT_LT(MedianToneLevel(sound, rate, other, from, rate, rate / 20), weakest / 10) << other;
    if (fromTheStart) {
        EXPECT_GT(MedianToneLevel(sound, rate, tones[0], rate / 20, rate / 2, rate / 20), 0.1) << "the first half second";
    }
}

class WineSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(WineSound, RecordsTheTonesItHears) {
    const SoundCase& c = GetParam();
    const std::string base = Path(std::string(c.name) + "/" + c.name);
    const TakeReport take = ReadTake(base + ".txt");
    const MarkedLog log(Path(std::string(c.name) + "/host.log"));
    ASSERT_TRUE(take.found) << base;
    ASSERT_EQ(take.Int("init"), 1) << log.text();
    ASSERT_EQ(take.Int("done"), 1) << log.text();
    EXPECT_EQ(log.After(std::string("init ") + c.name).rfind(c.modeLine, 0), 0u) << log.text();
    // A source that runs from Init on is no failure when the capture thread starts it.
    EXPECT_EQ(log.text().find("Unable to"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(" lost"), std::string::npos) << log.text();

    ExpectTheTones(base + ".mkv", c.tones, c.fromTheStart);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WineSound,
    ::testing::Values(SoundCase{"speaker", "Record: Video / Audio(speaker)\n", {kSpeakerToneHz}, true},
                      SoundCase{"endpoint", "Record: Video / Audio(speaker)\n", {kSpeakerToneHz}},
                      SoundCase{"mic", "Record: Video / Audio(Microphone)\n", {kMicToneHz}},
                      SoundCase{"mixed", "Record: Video / Audio(Microphone + Speaker)\n",
                                {kSpeakerToneHz, kMicToneHz}},
                      // A name in the ANSI code page reaches the device only when converted.
                      SoundCase{"mic_ansi", "Record: Video / Audio(Microphone)\n", {kMicToneHz}},
                      // A name outside that code page reaches the device in UTF-8.
                      SoundCase{"mic_utf8", "Record: Video / Audio(Microphone)\n", {kMicToneHz}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ANSI form of a name outside the code page has "??" for what it lost: no device
// goes by it, and Init says so instead of opening another one.
TEST(WineMicrophoneName, ALossyAnsiNameIsRefused) {
    const TakeReport take = ReadTake(Path("mic_lossy/mic_lossy.txt"));
    const MarkedLog log(Path("mic_lossy/host.log"));
    ASSERT_TRUE(take.found);
    EXPECT_EQ(take.Int("init"), 0) << log.text();
    // The reason follows; the name as the host passed it (its "??" included).
    const std::string after = log.After("init mic_lossy");
    EXPECT_EQ(after.rfind("Record: Video / Audio(Microphone)\nOpenMicrophoneDevice:Failed to open audio device!\n"
                          "Microphone '",
                          0),
              0u)
        << after;
    // The reason in the device's words (dshow finds no device of that name).
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3) << after;
}

// sorvane-record.exe under Wine 10: --list-mics prints what the library lists, one
// name a line, and --mic with --speaker records both tones.
TEST(WineTool, ListsTheMicrophonesAndRecordsBothSounds) {
    std::string json, printed;
    ASSERT_TRUE(ReadText(Path("list/list.json"), &json));
    ASSERT_TRUE(ReadText(Path("tool_list/host.log"), &printed));
    bool ok = false;
    const std::vector<std::string> names = ListedNames(json, &ok);
    ASSERT_TRUE(ok && !names.empty()) << json;
    std::string expected;
    for (const std::string& name : names) expected += name + "\n";
    EXPECT_EQ(WithoutCarriageReturns(printed), expected);

    std::string err;
    ReadText(Path("tool_mixed/host.err"), &err);
    ExpectTheTones(Path("tool_mixed/tool_mixed.mkv"), {kSpeakerToneHz, kMicToneHz}, false);
    EXPECT_EQ(err.find("lost"), std::string::npos) << err;
}

// The frame count the tool's summary reports on its standard error.
int EncodedFrames(const std::string& err) {
    const size_t at = err.rfind(" frames encoded");
    if (at == std::string::npos || at == 0) return -1;
    const size_t from = err.find_last_not_of("0123456789", at - 1) + 1;
    return from < at ? std::stoi(err.substr(from, at - from)) : -1;
}

// Arguments outside the ANSI code page reach the tool whole (Wine hands argv over in
// code page 1252, where 日本 is "??"): it records into a folder of such a name and
// reads an image from one; its summary, written to a file, names them in UTF-8.
TEST(WineTool, RecordsToAndFromFoldersOutsideTheAnsiCodePage) {
    struct Case {
        const char* run;
        const char* file;
        double seconds;
    };
    for (const Case& c : {Case{"tool_path", "x.mp4", 2}, Case{"tool_images", "slides.mkv", 1}}) {
        SCOPED_TRACE(c.run);
        const std::string relative = std::string(kWideFolder) + "/" + c.file;
        std::string err;
        ASSERT_TRUE(ReadText(Path(std::string(c.run) + "/host.err"), &err));
        err = WithoutCarriageReturns(err);
        EXPECT_NE(err.find("sorvane-record: wrote " + relative + ": "), std::string::npos) << err;
        EXPECT_EQ(err.find("size unknown"), std::string::npos) << err;
        const MediaInfo info = ReadMedia(Path(std::string(c.run) + "/" + relative));
        ASSERT_TRUE(info.opened) << err;
        const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->packets, EncodedFrames(err));
        // The tool's own clock decides the length; a loaded machine may drop frames.
        EXPECT_GE(video->packets, c.seconds * 30 / 2);
        EXPECT_LE(video->packets, c.seconds * 30 + 4);
    }
    // The slideshow shows the red image it read.
    const std::vector<RgbFrame> frames = DecodeVideo(Path(std::string("tool_images/") + kWideFolder + "/slides.mkv"), 1);
    ASSERT_EQ(frames.size(), 1u);
    double sum[3] = {};
    for (size_t i = 0; i < frames[0].rgb.size(); ++i) sum[i % 3] += frames[0].rgb[i];
    const double pixels = static_cast<double>(frames[0].rgb.size() / 3);
    EXPECT_NEAR(sum[0] / pixels, 0xE0, 24);
    EXPECT_NEAR(sum[1] / pixels, 0x20, 24);
    EXPECT_NEAR(sum[2] / pixels, 0x20, 24);
}

// --mic with the name outside the ANSI code page records that microphone's tone.
TEST(WineTool, RecordsAMicrophoneNamedOutsideTheAnsiCodePage) {
    std::string err;
    ASSERT_TRUE(ReadText(Path("tool_mic_utf8/host.err"), &err));
    ExpectTheTones(Path("tool_mic_utf8/tool_mic_utf8.mkv"), {kMicToneHz}, false);
    EXPECT_EQ(err.find("lost"), std::string::npos) << err;
}

// On a console the list reaches the terminal as its characters, 日本 included, not as
// UTF-8 bytes read in the console's code page; the numbered table shows that the tool
// saw a console.
TEST(WineTool, ListsTheMicrophonesOnAConsoleInTheirOwnCharacters) {
    std::string json, shown;
    ASSERT_TRUE(ReadText(Path("list/list.json"), &json));
    ASSERT_TRUE(ReadText(Path("tool_console/host.log"), &shown));
    bool ok = false;
    const std::vector<std::string> names = ListedNames(json, &ok);
    ASSERT_TRUE(ok) << json;
    EXPECT_NE(shown.find("microphone (pass the name to --mic)"), std::string::npos) << shown;
    EXPECT_NE(std::find(names.begin(), names.end(), kWideMicName), names.end()) << json;
    for (const std::string& name : names) EXPECT_NE(shown.find(name), std::string::npos) << name << " in\n" << shown;
    // "ä" in UTF-8 read as code page 1252 and shown: "Ã¤".
    EXPECT_EQ(shown.find("\xC3\x83\xC2\xA4"), std::string::npos) << shown;
}

// tls://host:port/live.ts from sorvane-record.exe: the DLL's FFmpeg speaks TLS through
// the system's Schannel (what rtmps:// and https:// outputs need too); the listener
// received MPEG-TS holding every frame the tool encoded.
TEST(WineTool, RecordsThroughTls) {
    std::string err;
    ASSERT_TRUE(ReadText(Path("tool_tls/host.err"), &err));
    const int encoded = EncodedFrames(err);
    ASSERT_GE(encoded, 0) << err;
    const MediaInfo info = ReadMedia(Path("tool_tls/received.ts"));
    ASSERT_TRUE(info.opened) << err;
    EXPECT_EQ(info.format, "mpegts");
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, 1280);
    EXPECT_EQ(video->packets, encoded);
    EXPECT_GE(encoded, 30);
}

// A host that returned from main 3 s into a recording without calling Stop: its
// process exited within the runner's bound (EveryHostRunEndedNormally), and the file
// holds what had reached the muxer, finished as a readable file. The frames the
// encoder still held (its look-ahead, over a second) are lost with its threads.
TEST(WineExitWithoutStop, TheProcessExitsAndTheFileKeepsWhatWasWritten) {
    for (const char* ext : {".mkv", ".mp4"}) {
        const std::string name = std::string("exit_") + (ext + 1);
        SCOPED_TRACE(name);
        const TakeReport take = ReadTake(Path(name + "/" + name + ".txt"));
        const MarkedLog log(Path(name + "/host.log"));
        ASSERT_TRUE(take.found) << log.text();
        ASSERT_EQ(take.Int("init"), 1) << log.text();
        EXPECT_NE(log.text().find(std::string(kMarker) + "returning"), std::string::npos) << log.text();
        const std::string path = Path(name + "/" + name + ext);
        const MediaInfo info = ReadMedia(path);
        ASSERT_TRUE(info.opened) << path;
        const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->width, 640);
        EXPECT_EQ(video->height, 480);
        EXPECT_GE(video->packets, 10) << "a third of a second at least";
        EXPECT_LE(video->packets, take.Seconds() * 30 + 2);
        // Every frame written decodes: the file was finished, not cut.
        EXPECT_EQ(static_cast<int64_t>(DecodeVideo(path, 1000).size()), video->packets);
        std::printf("%s: %lld frames, %.2f s of the %.2f s recorded\n", name.c_str(),
                    static_cast<long long>(video->packets), video->durationSeconds, take.Seconds());
    }
}

// FreeLibrary during a recording returns at once and leaves the library loaded while
// its threads run, so the host lives on without a crash: a running recording goes on
// until the process exit ends it (the file finished as above), a stopped one is
// finished whole by its threads.
TEST(WineUnload, FreeLibraryNeitherWaitsNorCrashesAndTheFileIsFinished) {
    for (const char* mode : {"running", "stopped"}) {
        const std::string name = std::string("unload_") + mode;
        SCOPED_TRACE(name);
        const TakeReport take = ReadTake(Path(name + "/" + name + ".txt"));
        ASSERT_TRUE(take.found) << "the host did not live on after FreeLibrary";
        ASSERT_EQ(take.Int("init"), 1);
        EXPECT_LT(std::stod(take.values.at("unload_seconds")), 1.0);
        EXPECT_EQ(take.Int("loaded"), 1) << "unmapped while its threads ran";
        const std::string path = Path(name + "/" + name + ".mp4");
        const MediaInfo info = ReadMedia(path);
        ASSERT_TRUE(info.opened) << path;
        const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        EXPECT_EQ(static_cast<int64_t>(DecodeVideo(path, 1000).size()), video->packets);
        if (std::string(mode) == "stopped") {
            ExpectFramesForLength(video->packets, take.Seconds(), 30);
        } else {
            // Recorded on past FreeLibrary, for the time the host lived on.
            EXPECT_GT(video->durationSeconds, take.Seconds());
        }
        std::printf("%s: %lld frames, %.2f s\n", name.c_str(), static_cast<long long>(video->packets),
                    video->durationSeconds);
    }
}

// The sound server stopped and started again 1.5 s into an 8 s recording (the
// harness does it from outside, as a desktop restarts its sound service): the
// loopback reports the loss once, reconnects, and the tone is back in the last
// seconds; the track still runs the picture's length.
TEST(WineSoundRestart, TheLoopbackReconnectsAndTheToneComesBack) {
    const std::string base = Path("speaker_restart/speaker_restart");
    const TakeReport take = ReadTake(base + ".txt");
    const MarkedLog log(Path("speaker_restart/host.log"));
    ASSERT_TRUE(take.found) << base;
    ASSERT_EQ(take.Int("done"), 1) << log.text();
    const std::string during = log.After("init-result");
    const size_t lost = during.find("System sound lost: ");
    ASSERT_NE(lost, std::string::npos) << during;
    const size_t back = during.find("System sound back\n", lost);
    EXPECT_NE(back, std::string::npos) << during;
    EXPECT_EQ(during.find("System sound lost: ", lost + 1), std::string::npos) << "reported once\n" << during;

    const std::string path = base + ".mkv";
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GT(video->durationSeconds, 7.0);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.5);
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_GT(sound.size(), static_cast<size_t>(7 * rate));
    EXPECT_GT(MedianToneLevel(sound, rate, kSpeakerToneHz, rate / 10, rate, rate / 20), 0.1) << "before the restart";
    EXPECT_GT(MedianToneLevel(sound, rate, kSpeakerToneHz, sound.size() - 3 * static_cast<size_t>(rate) / 2, rate,
                              rate / 20),
              0.1)
        << "after it";
}

}  // namespace
