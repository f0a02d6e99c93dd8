// Several outputs from one encode and files split by time or size, read back: the
// same packets in every output, an output that is lost leaving the others whole,
// split parts that start with keyframes and hold every frame and every block of
// sound once, and AddOutput's and SetSplit's refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/host_sound_driver.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/small_disk.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Packet {
    double seconds;  // pts in seconds
    bool key;
    size_t hash;  // of the payload
};

// Every packet of a file, by kind, in file order.
struct Packets {
    bool opened = false;
    std::vector<Packet> video, audio;
};

Packets ReadPackets(const std::string& path) {
    Packets out;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(context, nullptr) < 0) {
        avformat_close_input(&context);
        return out;
    }
    out.opened = true;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        const AVStream* stream = context->streams[packet->stream_index];
        const Packet p{packet->pts * av_q2d(stream->time_base), (packet->flags & AV_PKT_FLAG_KEY) != 0,
                       std::hash<std::string>{}(std::string(reinterpret_cast<const char*>(packet->data),
                                                             static_cast<size_t>(packet->size)))};
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) out.video.push_back(p);
        // The first audio stream: the mix.
        else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet->stream_index == 1)
            out.audio.push_back(p);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return out;
}

std::vector<size_t> Hashes(const std::vector<Packet>& packets) {
    std::vector<size_t> hashes;
    for (const Packet& p : packets) hashes.push_back(p.hash);
    return hashes;
}

bool Exists(const std::string& path) {
    struct stat s{};
    return stat(path.c_str(), &s) == 0;
}

int64_t FileSize(const std::string& path) {
    struct stat s{};
    return stat(path.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pictures that change every call: every frame costs bytes, none is skipped.
ImageSource ChangingImages(int width, int height, int block = 16) {
    auto images = std::make_shared<std::vector<std::vector<uint8_t>>>();
    for (uint32_t seed = 1; seed <= 8; ++seed) images->push_back(BlockImage(width, height, 4, seed, block));
    return [images](int call) { return (*images)[static_cast<size_t>(call) % images->size()].data(); };
}

// The phase of `frequency` over [start, start + count).
double Phase(const std::vector<float>& s, int rate, double frequency, size_t start, size_t count) {
    std::complex<double> sum;
    for (size_t n = 0; n < count; ++n)
        sum += static_cast<double>(s[start + n]) * std::polar(1.0, -2 * kPi * frequency * double(start + n) / rate);
    return std::arg(sum);
}

double Wrapped(double angle) { return std::remainder(angle, 2 * kPi); }

// The longest stretch, in seconds, of 2 ms windows whose level is under a tenth of
// a tone of amplitude `amplitude`, within [from, to).
double LongestQuiet(const std::vector<float>& s, int rate, double amplitude, size_t from, size_t to) {
    const size_t window = static_cast<size_t>(rate / 500);
    size_t run = 0, longest = 0;
    for (size_t at = from; at + window <= to; at += window) {
        const bool quiet = Rms(s, at, window) < 0.1 * amplitude / std::sqrt(2.0);
        run = quiet ? run + window : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / rate;
}

// SetSplit and AddOutput last beyond a test: each test leaves them off.
class Outputs : public ::testing::Test {
protected:
    void TearDown() override {
        SetSplit(0, 0);
        // A list a failed test left is taken by a throwaway Init.
        CaptureStdout([] {
            if (Init(TestFile("cleanup.mkv").c_str(), 320, 240, 4, 0, 30, "", false)) Stop();
            WaitUntilDone();
        });
    }
};

// ---- one encode, several outputs ----

// Matroska and MP4 get the same packets, and an MPEG-TS output beside them (which
// keeps its parameter sets in the stream) decodes to the same pictures.
TEST_F(Outputs, ThreeContainersFromOneEncodeHoldTheSamePackets) {
    Recording recording;
    recording.path = TestFile("same.mkv");
    recording.seconds = 2.0;
    recording.image = ChangingImages(640, 480);
    const std::string mp4 = TestFile("same.mp4"), ts = TestFile("same.ts");
    recording.beforeFirstImage = [] { TimestampLog::Clear(); };
    std::string said = CaptureStdout([&] {
        EXPECT_TRUE(AddOutput(mp4.c_str()));
        EXPECT_TRUE(AddOutput(ts.c_str()));
    });
    EXPECT_EQ(said, "");
    SetTimeStampCallback(&TimestampLog::Callback);
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << result.log;

    const Packets a = ReadPackets(recording.path), b = ReadPackets(mp4);
    ASSERT_TRUE(a.opened && b.opened);
    ASSERT_GT(a.video.size(), 40u);
    EXPECT_EQ(Hashes(a.video), Hashes(b.video));
    EXPECT_EQ(Hashes(a.audio), Hashes(b.audio));
    // Once per video packet, not once per output.
    EXPECT_EQ(TimestampLog::Count(), a.video.size());

    // Each output's figures, kept after the recording: whole, and its bytes those of its file.
    const sorvane::OutputPart& out = sorvane::gRecorder.out;
    ASSERT_EQ(out.outputs.load(), 3);
    const std::string files[] = {recording.path, mp4, ts};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.figures[i].status.load(), sorvane::RecordingStatus::Complete) << files[i];
        EXPECT_NEAR(static_cast<double>(out.figures[i].bytesWritten.load()), static_cast<double>(FileSize(files[i])),
                    0.01 * static_cast<double>(FileSize(files[i])))
            << files[i];
    }

    const std::vector<RgbFrame> fromMkv = DecodeVideo(recording.path, 1000), fromTs = DecodeVideo(ts, 1000);
    ASSERT_EQ(fromTs.size(), fromMkv.size());
    for (size_t i = 0; i < fromTs.size(); ++i) ASSERT_EQ(fromTs[i].rgb, fromMkv[i].rgb) << "frame " << i;
}

struct LostCase {
    const char* name;
    bool networkFirst;  // Init's output is the one lost; the file is added
};

class LostOutput : public Outputs, public ::testing::WithParamInterface<LostCase> {};

// A TCP receiver that goes away (and refuses new connections) mid-recording: the file
// keeps every frame and is whole, the messages name the lost output, and the status
// says an output was lost.
TEST_P(LostOutput, LeavesTheFileWholeAndIsNamed) {
    const LostCase& c = GetParam();
    TcpSink sink(300 * 1024);
    const std::string url = sink.Url("lost.ts");
    const std::string file = TestFile(std::string("kept-") + c.name + ".mkv");
    Recording recording;
    recording.path = c.networkFirst ? url : file;
    recording.seconds = 5.0;
    recording.image = ChangingImages(640, 480);
    recording.beforeFirstImage = [] { TimestampLog::Clear(); };
    CaptureStdout([&] { EXPECT_TRUE(AddOutput((c.networkFirst ? file : url).c_str())); });
    SetTimeStampCallback(&TimestampLog::Callback);
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    sink.Finish();
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_OUTPUT_LOST) << result.log;
    EXPECT_NE(result.log.find("Output lost: "), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("(" + url + ")"), std::string::npos) << result.log;
    const std::string ended = "Output ended: " + url + " (output " + (c.networkFirst ? "1" : "2") + ")";
    EXPECT_NE(result.log.find(ended), std::string::npos) << result.log;

    // The figures tell which output was lost.
    const sorvane::OutputPart& out = sorvane::gRecorder.out;
    const int lost = c.networkFirst ? 0 : 1;
    EXPECT_EQ(out.figures[lost].status.load(), sorvane::RecordingStatus::OutputLost);
    EXPECT_EQ(out.figures[1 - lost].status.load(), sorvane::RecordingStatus::Complete);

    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(static_cast<size_t>(video->packets), TimestampLog::Count());
    ExpectFramesForLength(video->packets, result.elapsedSeconds, recording.fps);
    EXPECT_NEAR(video->durationSeconds, result.elapsedSeconds, 0.2);
    // Whole: the trailer wrote the tracks' durations.
    EXPECT_FALSE(MetadataValues(file, "DURATION").empty());
}

INSTANTIATE_TEST_SUITE_P(Order, LostOutput,
                         ::testing::Values(LostCase{"FileFirst", false}, LostCase{"NetworkFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Init's output fills its disk: it is given up and named, the added file goes on to
// the end with every frame, and the status is the full disk.
TEST_F(Outputs, AFullDiskEndsThatOutputOnlyAndTheOtherGoesOn) {
    SmallDisk disk("4m");
    ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs (the tests run as root): " << disk.error();
    Recording recording;
    recording.path = disk.File("full.mkv");
    recording.width = 1280;
    recording.height = 720;
    recording.image = ChangingImages(1280, 720, 2);
    recording.seconds = 30;  // a bound; the disk fills within seconds
    double failedAt = -1;
    recording.whileRecording = [&](double seconds, const std::string&) {
        if (failedAt < 0 && GetRecordingStatus() != SORVANE_STATUS_RUNNING) failedAt = seconds;
        return failedAt < 0 || seconds < failedAt + 1.5;
    };
    recording.beforeFirstImage = [] { TimestampLog::Clear(); };
    const std::string other = TestFile("other.mkv");
    CaptureStdout([&] { EXPECT_TRUE(AddOutput(other.c_str())); });
    SetTimeStampCallback(&TimestampLog::Callback);
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_GE(failedAt, 0) << "the disk never filled:\n" << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_DISK_FULL) << result.log;
    EXPECT_NE(result.log.find("Output ended: " + recording.path + " (output 1); the other outputs go on"),
              std::string::npos)
        << result.log;
    EXPECT_EQ(sorvane::gRecorder.out.figures[0].status.load(), sorvane::RecordingStatus::DiskFull);
    EXPECT_EQ(sorvane::gRecorder.out.figures[1].status.load(), sorvane::RecordingStatus::Complete);
    const MediaInfo info = ReadMedia(other);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(static_cast<size_t>(video->packets), TimestampLog::Count());
    EXPECT_NEAR(video->durationSeconds, result.elapsedSeconds, 0.2);
    EXPECT_FALSE(MetadataValues(other, "DURATION").empty()) << "the other file is whole";
}

// ---- AddOutput's refusals ----

TEST_F(Outputs, AddOutputRefusesWhatCannotBeAnOutput) {
    struct Refused {
        const char* path;
        const char* message;
    };
    const Refused cases[] = {
        {nullptr, "AddOutput: path is null"},
        {"", "AddOutput: no output path given"},
        {"no-extension", "AddOutput: no container is known for 'no-extension'"},
    };
    for (const Refused& c : cases) {
        bool added = true;
        const std::string log = CaptureStdout([&] { added = AddOutput(c.path); });
        EXPECT_FALSE(added) << (c.path ? c.path : "null");
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(Outputs, AFourthAddedOutputAndATwiceAddedOneAreRefused) {
    std::string log = CaptureStdout([&] {
        EXPECT_TRUE(AddOutput(TestFile("b.mkv").c_str()));
        EXPECT_FALSE(AddOutput(TestFile("b.mkv").c_str()));
        EXPECT_TRUE(AddOutput(TestFile("c.mkv").c_str()));
        EXPECT_TRUE(AddOutput(TestFile("d.mkv").c_str()));
        EXPECT_FALSE(AddOutput(TestFile("e.mkv").c_str()));
    });
    EXPECT_NE(log.find("is already an output of the next recording"), std::string::npos) << log;
    EXPECT_NE(log.find("AddOutput: at most 4 outputs in all, Init's included"), std::string::npos) << log;
    // The four make one recording.
    Recording recording;
    recording.path = TestFile("a.mkv");
    recording.seconds = 0.5;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv", "d.mkv"}) {
        const Packets p = ReadPackets(TestFile(name));
        EXPECT_TRUE(p.opened && !p.video.empty()) << name;
    }
    EXPECT_FALSE(Exists(TestFile("e.mkv")));
}

// The list is the next Init's: the recording after it has its own outputs only.
TEST_F(Outputs, AddedOutputsBelongToTheNextInitOnly) {
    CaptureStdout([&] { EXPECT_TRUE(AddOutput(TestFile("first-extra.mkv").c_str())); });
    Recording recording;
    recording.path = TestFile("first.mkv");
    recording.seconds = 0.3;
    ASSERT_TRUE(RecordFor(recording).done);
    EXPECT_TRUE(Exists(TestFile("first-extra.mkv")));
    std::remove(TestFile("first-extra.mkv").c_str());
    recording.path = TestFile("second.mkv");
    ASSERT_TRUE(RecordFor(recording).done);
    EXPECT_TRUE(Exists(TestFile("second.mkv")));
    EXPECT_FALSE(Exists(TestFile("first-extra.mkv")));
}

// An added output that cannot be: Init fails naming it, leaves no file of Init's
// own behind, and the list is spent.
TEST_F(Outputs, InitFailsForAnAddedOutputItCannotOpen) {
    struct Case {
        std::string added;
        const char* message;
    };
    const Case cases[] = {
        {TestFile("no-such-dir/x.mkv"), "Could not open output '"},
        {TestFile("a-directory.mkv"), "is a directory"},
        {TestFile("own.mkv"), "is Init's own output and an added one"},
        {TestDir() + "/./sub/../own.mkv", "is Init's own output and an added one"},
    };
    mkdir(TestFile("a-directory.mkv").c_str(), 0755);
    mkdir(TestFile("sub").c_str(), 0755);
    for (const Case& c : cases) {
        const std::string own = TestFile("own.mkv");
        bool ok = true;
        const std::string log = CaptureStdout([&] {
            EXPECT_TRUE(AddOutput(c.added.c_str()));
            ok = Init(own.c_str(), 320, 240, 4, 0, 30, "", false);
        });
        EXPECT_FALSE(ok) << c.added;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_TRUE(IsDone());
        EXPECT_FALSE(Exists(own)) << "an empty file of a failed Init is left: " << c.added;
        // Spent: the next Init records into its own output alone.
        const std::string log2 = CaptureStdout([&] { ok = Init(own.c_str(), 320, 240, 4, 0, 30, "", false); });
        EXPECT_TRUE(ok) << log2;
        CaptureStdout([] { Stop(); });
        EXPECT_TRUE(WaitUntilDone());
    }
}

// Standard output under two of its names is one place: the second writer is refused
// at Init (a file under two spellings: InitFailsForAnAddedOutputItCannotOpen).
TEST_F(Outputs, StandardOutputUnderTwoNamesIsRefusedAtInit) {
    bool ok = true;
    const std::string log = CaptureStdout([&] {
        EXPECT_TRUE(AddOutput("pipe:1.ts"));
        EXPECT_TRUE(AddOutput("pipe:.ts"));
        ok = Init(TestFile("first.mkv").c_str(), 320, 240, 4, 0, 30, "", false);
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Init: two outputs write to 'pipe:.ts'; each output takes its own place"), std::string::npos)
        << log;
    EXPECT_TRUE(IsDone());
}

// ---- split files ----

class SplitByTime : public Outputs, public ::testing::WithParamInterface<const char*> {};

// 12 s split every 5 s, with a tone from the host and a whole copy of the recording
// over TCP (network outputs are not split): three files, each from a keyframe at its
// own time 0; together exactly the whole copy's pictures and sound, none doubled or
// lost, and the tone continuous across each seam.
TEST_P(SplitByTime, TwelveSecondsEveryFiveMakeThreeFilesThatJoinExactly) {
    const std::string ext = GetParam();
    TcpSink whole;
    const std::string base = TestFile("split." + ext);
    std::string said = CaptureStdout([&] {
        SetSplit(5, 0);
        EXPECT_TRUE(AddOutput(whole.Url("whole.mkv").c_str()));
    });
    EXPECT_EQ(said, "");
    HostSoundRun run;
    run.path = base;
    run.seconds = 12.0;
    run.rate = 48000;
    run.sample = [](int64_t i, int, int rate) {
        return static_cast<float>(0.5 * std::sin(2 * kPi * 440 * static_cast<double>(i) / rate));
    };
    const RecordResult result = RecordWithHostSound(run);
    const std::vector<uint8_t> received = whole.Finish();
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << result.log;
    EXPECT_NE(result.log.find("Split: 'tcp://"), std::string::npos) << "the network output is written whole";
    const std::string wholePath = TestFile("whole.mkv");
    ASSERT_TRUE(WriteFile(wholePath, received));

    const std::vector<std::string> parts = {TestFile("split-001." + ext), TestFile("split-002." + ext),
                                            TestFile("split-003." + ext)};
    EXPECT_FALSE(Exists(base));
    EXPECT_FALSE(Exists(TestFile("split-004." + ext)));
    for (const std::string& part : parts) {
        EXPECT_EQ(Count(result.log, "Split file closed: " + part + "\n"), 1u) << result.log;
    }
    const Packets all = ReadPackets(wholePath);
    ASSERT_TRUE(all.opened);
    std::vector<size_t> video, audio;
    std::vector<float> joined;
    std::vector<size_t> seams;  // sample index in `joined` where each later part starts
    int rate = 0;
    const double lengths[] = {5.0, 5.0, -1};
    for (size_t k = 0; k < parts.size(); ++k) {
        SCOPED_TRACE(parts[k]);
        const Packets p = ReadPackets(parts[k]);
        ASSERT_TRUE(p.opened);
        ASSERT_FALSE(p.video.empty());
        ASSERT_FALSE(p.audio.empty());
        EXPECT_TRUE(p.video.front().key) << "a part starts with a keyframe";
        // The first part as a single file (Matroska moves it by the sound's priming,
        // 1024 samples, which starts before 0); each later one from 0.
        if (k == 0) {
            EXPECT_LT(p.video.front().seconds, 1024.0 / 44100 + 1e-3);
        } else {
            EXPECT_NEAR(p.video.front().seconds, 0.0, 1e-3);
        }
        if (k > 0) {
            // Its sound starts within one block of the cut, at or after it.
            EXPECT_GE(p.audio.front().seconds, -1e-6);
            EXPECT_LT(p.audio.front().seconds, 1024.0 / 44100 + 1e-6);
        }
        if (lengths[k] > 0) {
            EXPECT_NEAR(static_cast<double>(p.video.size()) / run.fps, lengths[k], 0.05);
        }
        const MediaInfo info = ReadMedia(parts[k]);
        ASSERT_EQ(info.streams.size(), 2u);
        EXPECT_NEAR(info.streams[1].durationSeconds, info.streams[0].durationSeconds, 0.05);
        for (const size_t h : Hashes(p.video)) video.push_back(h);
        for (const size_t h : Hashes(p.audio)) audio.push_back(h);
        const std::vector<float> sound = DecodeAudioMono(parts[k], &rate);
        if (k > 0) seams.push_back(joined.size());
        joined.insert(joined.end(), sound.begin(), sound.end());
    }
    EXPECT_EQ(video, Hashes(all.video)) << "every picture once, in order";
    EXPECT_EQ(audio, Hashes(all.audio)) << "every block of sound once, in order";
    ExpectFramesForLength(static_cast<int64_t>(video.size()), run.seconds, run.fps);

    ASSERT_GT(rate, 0);
    const std::vector<float> reference = DecodeAudioMono(wholePath, &rate);
    EXPECT_NEAR(static_cast<double>(joined.size()), static_cast<double>(reference.size()), 1024 * parts.size());
    const size_t margin = static_cast<size_t>(rate / 5);
    EXPECT_LT(LongestQuiet(joined, rate, 0.5, margin, joined.size() - margin), 0.025);
    // The tone's phase (against the joined sound's own sample count) is the same 30 ms
    // after each seam as 30 ms before it: a block doubled or lost there would move it
    // by 1.37 rad.
    const size_t window = 1024, offset = static_cast<size_t>(0.03 * rate);
    for (const size_t seam : seams) {
        const size_t before = seam - offset - window, after = seam + offset;
        const double moved =
            Wrapped(Phase(joined, rate, 440, after, window) - Phase(joined, rate, 440, before, window));
        EXPECT_LT(std::abs(moved), 0.3) << "at sample " << seam;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, SplitByTime, ::testing::Values("mkv", "mp4"),
                         [](const auto& info) { return std::string(info.param); });

// Split by size: every part but the last passed the size, each starts with a
// keyframe, and together they hold every frame the encoder made.
TEST_F(Outputs, SplitBySizeCutsAtTheFirstFrameAfterTheSize) {
    CaptureStdout([] { SetSplit(0, 1 << 20); });
    Recording recording;
    recording.path = TestFile("sized.mp4");
    recording.seconds = 4.0;
    recording.image = ChangingImages(1280, 720, 2);
    recording.beforeFirstImage = [] { TimestampLog::Clear(); };
    SetTimeStampCallback(&TimestampLog::Callback);
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << result.log;
    size_t frames = 0;
    int count = 0;
    for (int k = 1; Exists(TestFile("sized-00" + std::to_string(k) + ".mp4")); ++k) {
        const std::string part = TestFile("sized-00" + std::to_string(k) + ".mp4");
        SCOPED_TRACE(part);
        const Packets p = ReadPackets(part);
        ASSERT_TRUE(p.opened);
        ASSERT_FALSE(p.video.empty());
        EXPECT_TRUE(p.video.front().key);
        frames += p.video.size();
        count = k;
        if (Exists(TestFile("sized-00" + std::to_string(k + 1) + ".mp4"))) {
            EXPECT_GE(FileSize(part), 1 << 20);
        }
    }
    EXPECT_GE(count, 2) << result.log;
    EXPECT_EQ(Count(result.log, "Split file closed: "), static_cast<size_t>(count)) << result.log;
    EXPECT_EQ(frames, TimestampLog::Count());
}

// At 5 fps the encoder hands out each frame about 8 s after it was sent: many parts
// are open at once, and each still gets exactly its own second.
TEST_F(Outputs, AtALowFrameRateEachPartKeepsItsLength) {
    CaptureStdout([] { SetSplit(1, 0); });
    Recording recording;
    recording.path = TestFile("slow.mkv");
    recording.fps = 5;
    recording.seconds = 4.1;
    recording.image = ChangingImages(640, 480);
    recording.beforeFirstImage = [] { TimestampLog::Clear(); };
    SetTimeStampCallback(&TimestampLog::Callback);
    const RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    ASSERT_TRUE(result.done) << result.log;
    size_t frames = 0;
    for (int k = 1; k <= 4; ++k) {
        const std::string part = TestFile("slow-00" + std::to_string(k) + ".mkv");
        SCOPED_TRACE(part);
        const Packets p = ReadPackets(part);
        ASSERT_TRUE(p.opened);
        ASSERT_EQ(p.video.size(), 5u);
        EXPECT_TRUE(p.video.front().key);
        for (size_t i = 0; i < p.video.size(); ++i) EXPECT_NEAR(p.video[i].seconds - p.video[0].seconds, i / 5.0, 1e-3);
        frames += p.video.size();
    }
    if (const Packets last = ReadPackets(TestFile("slow-005.mkv")); last.opened) frames += last.video.size();
    EXPECT_FALSE(Exists(TestFile("slow-006.mkv")));
    EXPECT_EQ(frames, TimestampLog::Count());
}

TEST_F(Outputs, SetSplitRefusesNegativeOrTinyFiguresAndKeepsItsSetting) {
    struct Bad {
        int32_t seconds;
        int64_t bytes;
        const char* message;
    };
    const Bad cases[] = {{-1, 0, "SetSplit: seconds and bytes must be 0 (off) or more"},
                         {0, -5, "SetSplit: seconds and bytes must be 0 (off) or more"},
                         {0, 1000, "SetSplit: files of 1000 bytes are too small"}};
    for (const Bad& c : cases) {
        const std::string log = CaptureStdout([&] { SetSplit(c.seconds, c.bytes); });
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // Still off: one file under Init's own name.
    Recording recording;
    recording.path = TestFile("whole.mkv");
    recording.seconds = 0.3;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_TRUE(Exists(recording.path));
    EXPECT_FALSE(Exists(TestFile("whole-001.mkv")));
}

}  // namespace
