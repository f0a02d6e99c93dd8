// Saved replays read back: a 1080p recording with a 10 s buffer saved at 20 s gives a
// file that starts with a keyframe, lasts the buffer's seconds (up to one key interval
// more), and carries the sound where it was heard; the main file keeps every frame;
// "replay:" writes nothing until the save; a failed save keeps the buffer; SaveReplay
// without a recording refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

namespace {

using namespace sorvane_test;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kRate = 48000;
constexpr double kTone = 1000;
constexpr double kKeyIntervalSeconds = 4;  // forced with the buffer on

// What the host shows and plays: white with a tone in even seconds of its time, black
// and silence in odd ones, so the saved file tells where its sound sits against its
// picture.
bool Lit(double seconds) { return static_cast<int64_t>(std::floor(seconds)) % 2 == 0; }

struct DecodedVideo {
    bool firstIsKey = false;
    std::vector<double> brightness;  // mean of the Y plane, per frame in order
    std::vector<int64_t> pts;        // in frames
};

DecodedVideo DecodeBrightness(const std::string& path) {
    DecodedVideo out;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(input, nullptr);
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&input);
        return out;
    }
    const AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool first = true;
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            double sum = 0;
            for (int y = 0; y < frame->height; y += 8)
                for (int x = 0; x < frame->width; x += 8) sum += frame->data[0][y * frame->linesize[0] + x];
            out.brightness.push_back(sum / ((frame->height / 8) * (frame->width / 8)));
            out.pts.push_back(av_rescale_q(frame->best_effort_timestamp, stream->time_base, AVRational{1, kFps}));
        }
    };
    while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == index) {
            if (first) out.firstIsKey = packet->flags & AV_PKT_FLAG_KEY;
            first = false;
            avcodec_send_packet(decoder, packet);
            drain();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return out;
}

// Checks a saved replay of a buffer of `seconds`: it decodes, starts with a keyframe
// at 0, lasts between the seconds and one key interval more, and its sound is there
// throughout, the tone with the white pictures and silence with the black ones.
void ExpectReplay(const std::string& path, double seconds) {
    const MediaInfo media = ReadMedia(path);
    ASSERT_TRUE(media.opened) << path;
    const StreamInfo* video = media.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = media.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->width, kWidth);
    const DecodedVideo pictures = DecodeBrightness(path);
    ASSERT_FALSE(pictures.pts.empty());
    EXPECT_TRUE(pictures.firstIsKey) << "the replay does not start with a keyframe";
    EXPECT_EQ(pictures.pts.front(), 0) << "the replay's time does not start at 0";
    EXPECT_EQ(static_cast<int64_t>(pictures.brightness.size()), video->packets) << "a frame does not decode";
    const double length = static_cast<double>(pictures.pts.back() + 1) / kFps;
    EXPECT_GE(length, seconds - 1.0 / kFps);
    EXPECT_LE(length, seconds + kKeyIntervalSeconds + 1.0 / kFps);

    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_GT(rate, 0);
    const double soundSeconds = static_cast<double>(sound.size()) / rate;
    EXPECT_NEAR(soundSeconds, length, 0.1) << "the sound does not span the picture";
    // Each frame well inside a lit or a dark stretch (not within 0.1 s of a change):
    // the tone is there with a white picture and absent with a black one.
    int checked = 0;
    for (size_t i = 0; i < pictures.brightness.size(); ++i) {
        const bool lit = pictures.brightness[i] > 128;
        const int64_t at = pictures.pts[i];
        // Three frames on either side alike: the file's first and last three have no
        // such neighbours and are left out.
        bool steady = i >= 3 && i + 3 < pictures.brightness.size();
        for (size_t j = i - 3; steady && j <= i + 3; ++j) steady = (pictures.brightness[j] > 128) == lit;
        const size_t first = static_cast<size_t>(at * rate / kFps);
        const size_t count = static_cast<size_t>(rate / kFps);
        if (!steady || first + count > sound.size()) continue;
        const double level = ToneLevel(sound, rate, kTone, first, count);
        if (lit) EXPECT_GT(level, 0.1) << "no tone with the white frame at " << at;
        else EXPECT_LT(level, 0.02) << "a tone with the black frame at " << at;
        ++checked;
    }
    // Most frames sit well inside a stretch (an instrumented build may have dropped some).
    EXPECT_GT(checked, static_cast<int>(pictures.brightness.size() / 2));
}

struct ReplayCase {
    const char* name;
    const char* output;  // "" for replay:
};

class SavedReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(SavedReplayTest, SavedAtTwentySecondsHoldsTheLastTen) {
    const ReplayCase c = GetParam();
    const std::string main = *c.output ? TestFile(c.output) : std::string("replay:");
    const std::string saved = TestFile(std::string("replay-") + c.name + ".mp4");
    const std::string unwritable = TestFile("no-such-folder/replay.mp4");
    std::remove(saved.c_str());
    if (*c.output) std::remove(main.c_str());
    const auto before = std::filesystem::directory_iterator(TestDir());
    const size_t filesBefore = std::distance(before, std::filesystem::directory_iterator());

    ASSERT_TRUE(SetReplayBuffer(10, 512));
    ASSERT_TRUE(SendAudio(nullptr, 0, 1, kRate));  // the host's sound is part of the recording
    const std::vector<uint8_t> white(static_cast<size_t>(kWidth) * kHeight * 4, 235);
    const std::vector<uint8_t> black(static_cast<size_t>(kWidth) * kHeight * 4, 16);
    Recording rec;
    rec.path = main;
    rec.width = kWidth;
    rec.height = kHeight;
    rec.fps = kFps;
    rec.seconds = 25;
    double hostSeconds = 0;
    int64_t soundSent = 0;
    rec.image = [&](int) { return Lit(hostSeconds) ? white.data() : black.data(); };
    bool savedOnce = false, failedSave = true, goodSave = false, ontoMain = false;
    size_t filesAtSave = 0;
    rec.whileRecording = [&](double seconds, const std::string&) {
        // The sound up to now, with the picture just sent.
        const int64_t due = static_cast<int64_t>(seconds * kRate);
        std::vector<float> block;
        for (int64_t i = soundSent; i < due; ++i)
            block.push_back(Lit(static_cast<double>(i) / kRate) ? 0.5f * std::sin(2 * M_PI * kTone * i / kRate) : 0.f);
        if (!block.empty()) SendAudio(block.data(), static_cast<int32_t>(block.size()), 1, kRate);
        soundSent = due;
        hostSeconds = seconds;
        if (seconds >= 20 && !savedOnce) {
            savedOnce = true;
            filesAtSave = std::distance(std::filesystem::directory_iterator(TestDir()),
                                        std::filesystem::directory_iterator());
            failedSave = SaveReplay(unwritable.c_str());
            if (*c.output) ontoMain = SaveReplay(main.c_str());
            goodSave = SaveReplay(saved.c_str());
        }
        return true;
    };
    const RecordResult result = RecordFor(rec);
    SetReplayBuffer(0, 0);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_TRUE(savedOnce);
    EXPECT_FALSE(failedSave) << "a save into a missing folder passed for done";
    EXPECT_NE(result.log.find("SaveReplay: could not save"), std::string::npos) << result.log;
    EXPECT_FALSE(std::filesystem::exists(unwritable));
    EXPECT_TRUE(goodSave) << "the save after a failed one: " << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
    ExpectReplay(saved, 10);

    if (*c.output) {
        EXPECT_FALSE(ontoMain) << "a save overwrote the recording's own file";
        EXPECT_NE(result.log.find("is the recording's own output"), std::string::npos);
        // The main file keeps every frame the encoder was given, each at its slot: the
        // only gaps are the slots the sampler reported dropped (a machine too busy for
        // 1080p in real time), and none around the save.
        const MediaInfo media = ReadMedia(main);
        const StreamInfo* video = media.Find(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        int64_t reportedDropped = 0;
        // "video: N frames dropped, ...": the last one gives the recording's count.
        for (size_t at = 0; (at = result.log.find("video: ", at)) != std::string::npos; ++at) {
            char* end = nullptr;
            const long long n = std::strtoll(result.log.c_str() + at + 7, &end, 10);
            if (std::strncmp(end, " frames dropped", 15) == 0) reportedDropped = n;
        }
        ExpectFramesForLength(video->packets + reportedDropped, result.elapsedSeconds, kFps);
        int64_t missing = 0;
        for (size_t i = 1; i < video->pts.size(); ++i) {
            const int64_t slot = av_rescale_q(video->pts[i], video->timeBase, AVRational{1, kFps});
            const int64_t gap = slot - av_rescale_q(video->pts[i - 1], video->timeBase, AVRational{1, kFps}) - 1;
            missing += gap;
            if (!SORVANE_SANITIZED) {
                EXPECT_FALSE(gap > 0 && slot >= 19 * kFps && slot <= 23 * kFps) << "frames missing at the save, at " << slot;
            }
        }
        EXPECT_EQ(missing, reportedDropped) << "frames missing that the sampler did not drop";
    } else {
        // Nothing was written until the save.
        EXPECT_EQ(filesAtSave, filesBefore) << "replay: wrote a file before the save";
        EXPECT_FALSE(std::filesystem::exists("replay:"));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, SavedReplayTest,
                         testing::Values(ReplayCase{"mkv", "replay-main.mkv"}, ReplayCase{"only", ""}),
                         [](const testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// A bound smaller than the seconds: what is kept stays under it throughout, and a save
// still starts with a keyframe.
TEST(ReplayBoundTest, KeepsUnderItsMegabytes) {
    ASSERT_TRUE(SetReplayBuffer(30, 1));
    Recording rec;
    rec.path = "replay:";
    rec.seconds = 8;
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t i = 0; i < 16; ++i) images.push_back(BlockImage(rec.width, rec.height, 4, i + 1, 4));
    rec.image = [&](int call) { return images[call % images.size()].data(); };
    int64_t most = 0;
    rec.whileRecording = [&](double, const std::string&) {
        most = std::max(most, sorvane::gRecorder.out.replay.Bytes());
        return true;
    };
    const std::string saved = TestFile("replay-bounded.mkv");
    std::remove(saved.c_str());
    bool savedOk = false;
    rec.afterStop = [&] { savedOk = SaveReplay(saved.c_str()); };
    const RecordResult result = RecordFor(rec);
    SetReplayBuffer(0, 0);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done);
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 1 << 20);
    EXPECT_NE(result.log.find("Replay buffer: 1 MB hold only"), std::string::npos) << result.log;
    // A save between Stop and the end is allowed.
    ASSERT_TRUE(savedOk) << result.log;
    const DecodedVideo pictures = DecodeBrightness(saved);
    ASSERT_FALSE(pictures.pts.empty());
    EXPECT_TRUE(pictures.firstIsKey);
    EXPECT_LT(static_cast<double>(pictures.pts.size()) / kFps, 8);
}

// A save never overwrites a file the recording writes: Init's output under another
// spelling, an added output, a split output's closed part, its open one, and one still
// to come. Each is refused with a message and left as the recording wrote it.
TEST(ReplayOntoOutputsTest, ASaveNeverTakesAFileTheRecordingWrites) {
    struct Take {
        bool split;
        std::vector<std::string> names;  // what the saves try, once the first part closed
    };
    const std::string main = TestFile("replay-own.mkv"), added = TestFile("replay-own-added.mkv");
    const std::string part1 = TestFile("replay-own-001.mkv"), part2 = TestFile("replay-own-002.mkv");
    const std::string later = TestFile("replay-own-009.mkv");
    const std::vector<Take> takes = {
        {false, {TestDir() + "/./replay-own.mkv", added}},
        {true, {part1, part2, later}},
    };
    for (const Take& take : takes) {
        SCOPED_TRACE(take.split ? "split" : "two outputs");
        for (const std::string& name : {main, added, part1, part2, later}) std::remove(name.c_str());
        ASSERT_TRUE(SetReplayBuffer(10, 64));
        if (take.split) SetSplit(2, 0);
        else ASSERT_TRUE(AddOutput(added.c_str()));
        Recording rec;
        rec.path = main;
        rec.seconds = 4;
        std::vector<bool> saved;
        std::vector<std::uintmax_t> sizeBefore, sizeAfter;
        rec.whileRecording = [&](double seconds, const std::string&) {
            if (seconds >= 3.2 && saved.empty()) {
                for (const std::string& name : take.names) {
                    std::error_code error;
                    sizeBefore.push_back(std::filesystem::exists(name) ? std::filesystem::file_size(name, error) : 0);
                    saved.push_back(SaveReplay(name.c_str()));
                    sizeAfter.push_back(std::filesystem::exists(name) ? std::filesystem::file_size(name, error) : 0);
                }
            }
            return true;
        };
        const RecordResult result = RecordFor(rec);
        SetReplayBuffer(0, 0);
        SetSplit(0, 0);
        ASSERT_TRUE(result.initOk) << result.log;
        ASSERT_TRUE(result.done) << result.log;
        ASSERT_EQ(saved.size(), take.names.size());
        for (size_t i = 0; i < saved.size(); ++i) {
            EXPECT_FALSE(saved[i]) << "a save wrote into " << take.names[i];
            // A file still being written may grow; a save onto it would have cut it.
            EXPECT_GE(sizeAfter[i], sizeBefore[i]) << take.names[i];
        }
        size_t refusals = 0;
        for (size_t at = 0; (at = result.log.find("is the recording's own output", at)) != std::string::npos; ++at)
            ++refusals;
        EXPECT_EQ(refusals, take.names.size()) << result.log;
        // Every file the recording wrote decodes from its start.
        const std::vector<std::string> written = take.split ? std::vector<std::string>{part1, part2}
                                                            : std::vector<std::string>{main, added};
        for (const std::string& file : written) {
            const MediaInfo media = ReadMedia(file);
            const StreamInfo* video = media.Find(AVMEDIA_TYPE_VIDEO);
            ASSERT_TRUE(video) << file;
            EXPECT_GE(video->packets, kFps) << file;
            EXPECT_GE(video->keyframes, 1) << file;
        }
        EXPECT_FALSE(std::filesystem::exists(later)) << "a part the recording never reached";
    }
}

struct MisuseCase {
    const char* name;
    std::function<bool()> call;
    const char* message;
};

class ReplayMisuseTest : public testing::TestWithParam<MisuseCase> {};

TEST_P(ReplayMisuseTest, RefusedWithAMessage) {
    LogLines::Clear();
    SetLogCallback(LogLines::Callback);
    const bool accepted = GetParam().call();
    SetLogCallback(nullptr);
    SetReplayBuffer(0, 0);
    EXPECT_FALSE(accepted);
    bool said = false;
    for (const std::string& line : LogLines::Lines()) said = said || line.find(GetParam().message) != std::string::npos;
    EXPECT_TRUE(said) << "expected: " << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReplayMisuseTest,
    testing::Values(
        MisuseCase{"save_without_recording", [] { return SaveReplay(TestFile("x.mp4").c_str()); },
                   "SaveReplay: no recording with a replay buffer is running"},
        MisuseCase{"save_null", [] { return SaveReplay(nullptr); }, "SaveReplay: path is null"},
        MisuseCase{"save_to_url", [] { return SaveReplay("rtmp://127.0.0.1/live/x"); }, "is not a local file"},
        MisuseCase{"save_to_directory", [] { return SaveReplay(TestDir().c_str()); }, "is a directory"},
        MisuseCase{"negative_seconds", [] { return SetReplayBuffer(-1, 100); }, "SetReplayBuffer: seconds must be"},
        MisuseCase{"no_megabytes", [] { return SetReplayBuffer(10, 0); }, "SetReplayBuffer: maxMegabytes must be"},
        MisuseCase{"replay_only_while_off",
                   [] { return Init("replay:", 640, 480, 4, 0, 30, "", false); },
                   "Init: 'replay:' records into the replay buffer only"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

}  // namespace
