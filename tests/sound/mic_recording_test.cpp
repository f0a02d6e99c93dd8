// Microphone recordings against the private sound server: its 440 Hz sine source,
// and its null output's monitor carrying a tone the test plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <chrono>
#include <ostream>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone_source.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

using namespace sorvane_test;
using namespace std::chrono_literals;
using sorvane::gRecorder;

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 30;
constexpr char kSineDescription[] = "Sine source at 440 Hz";
constexpr char kSineName[] = "sorvane_sine";
constexpr char kMonitorDescription[] = "Monitor of Sorvane-Null-Output";
constexpr char kStopMessage[] = "Audio Record Thread\xA3\xBA" "Stop record audio.\n";

// After an Init that succeeded: pictures at the frame rate for `seconds`, `during`
// once at half time, Stop, and IsDone within the helpers' bound.
template <class F>
bool PushAndStop(double seconds, F&& during) {
    const std::vector<uint8_t> image = BlockImage(kWidth, kHeight, 4);
    const auto start = std::chrono::steady_clock::now();
    bool ran = false;
    for (int n = 1; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
        SendImg(image.data());
        if (!ran && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds / 2)) {
            during();
            ran = true;
        }
        std::this_thread::sleep_until(start + n * std::chrono::milliseconds(1000 / kFps));
    }
    Stop();
    return WaitUntilDone();
}

bool RecordMic(const std::string& path, const char* mic, double seconds) {
    return Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, mic, false) && PushAndStop(seconds, [] {});
}

// The most packets of one stream that follow each other in the file while both
// streams still have packets to come.
size_t LongestRun(const std::vector<int>& streams) {
    size_t lastOf[2] = {0, 0};
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i] == 0 || streams[i] == 1) lastOf[streams[i]] = i;
    const size_t end = std::min(lastOf[0], lastOf[1]) + 1;
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < end; ++i) {
        run = i > 0 && streams[i] == streams[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// The decoded sound holds `frequency` and not its neighbours, over the middle second
// measured as one window: a break anywhere in that second shows.
void ExpectTone(const std::string& path, double frequency,
                std::source_location caller = std::source_location::current()) {
    const ToneCheck check{
        .tones = {frequency}, .others = {frequency * 0.68, frequency * 1.36, 1000, 300}, .oneWindow = true};
    ExpectTones(path, check, caller);
}

void ExpectInOrder(const std::string& log, const std::vector<std::string>& messages) {
    size_t at = 0;
    for (const auto& m : messages) {
        const size_t found = log.find(m, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << m << "\nlog:\n" << log;
        at = found + m.size();
    }
}

// The microphone of the recording Init prepared, as Init found it.
const sorvane::MicrophoneSource& Mic() {
    EXPECT_NE(gRecorder.sound.microphone, nullptr);
    return *gRecorder.sound.microphone;
}
const AVCodecParameters& MicStream() { return *Mic().parameters(); }

int64_t ResamplerInputRate() {
    int64_t rate = 0;
    EXPECT_GE(av_opt_get_int(Mic().Resampler(), "in_sample_rate", 0, &rate), 0);
    return rate;
}

}  // namespace

// The fixture's sine source renders two seconds of sound at a time and stamps it
// that late, so a recording keeps only what arrived before Stop; timing is checked
// on the monitor below, which delivers in real time.
TEST(MicRecording, RecordsTheSineSourceAsInterleavedAac) {
    SoundServerDir();
    const std::string path = TestFile("sine.mp4");
    StdoutCapture capture;
    const bool done = RecordMic(path, kSineDescription, 3);
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;
    ExpectInOrder(log, {"Record: Video / Audio(Microphone)\n", kStopMessage, "All done!\n"});
    EXPECT_EQ(log.find("Not an audio packet"), std::string::npos) << log;

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 2);
    // This source delivers its sound about two seconds late; what was captured while
    // recording and arrived before Stop is kept (sources that keep time: below).
    EXPECT_GT(audio->durationSeconds, video->durationSeconds - 1.5);
    // About one second of either stream at a time at most: the muxer interleaves.
    EXPECT_LE(LongestRun(info.packetStreams), 50u);
    ExpectTone(path, 440);
}

TEST(MicRecording, SoundKeepsTimeWithTheVideo) {
    SoundServerDir();
    const std::string path = TestFile("monitor.mp4");
    StdoutCapture capture;
    bool done;
    {
        TonePlayer tone(440);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(tone.WaitUntilPlaying());
        done = RecordMic(path, kMonitorDescription, 3);
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;
    ExpectInOrder(log, {"Record: Video / Audio(Microphone)\n", kStopMessage, "All done!\n"});

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GT(video->durationSeconds, 2.5);
    // Each packet converts its own frames: neither stretched nor cut.
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);
    EXPECT_LE(LongestRun(info.packetStreams), 50u);
    ExpectTone(path, 440);
}

TEST(MicRecording, SoundFromBeforeTheFirstImageIsLeftOut) {
    SoundServerDir();
    const std::string path = TestFile("late-start.mkv");
    StdoutCapture capture;
    bool done = false;
    {
        TonePlayer tone(440);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, kMonitorDescription, false));
        // The host takes its time before the first picture; the device captures meanwhile.
        std::this_thread::sleep_for(2s);
        done = PushAndStop(2, [] {});
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);
}

struct NameCase {
    const char* label;
    const char* given;
    const char* opened;  // the source the input was opened on
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.given; }

class MicName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MicName, OpensTheSourceByDescriptionOrName) {
    SoundServerDir();
    const std::string path = TestFile("name.mp4");
    StdoutCapture capture;
    const bool ok = Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, GetParam().given, false);
    const std::string log = capture.Finish();
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(log, "Record: Video / Audio(Microphone)\n");
    ASSERT_NE(gRecorder.sound.microphone, nullptr);
    ASSERT_NE(Mic().input(), nullptr);
    EXPECT_STREQ(Mic().input()->url, GetParam().opened);
    ASSERT_GE(Mic().streamIndex(), 0);
    ASSERT_NE(Mic().parameters(), nullptr);
    EXPECT_NE(Mic().Resampler(), nullptr);
    EXPECT_EQ(gRecorder.sound.sources.size(), 1u);
    EXPECT_EQ(gRecorder.sound.bus.Lanes(), 1) << "one lane, the microphone's";
    gRecorder.ReleaseRecorder();
}

INSTANTIATE_TEST_SUITE_P(Sources, MicName,
                         ::testing::Values(NameCase{"SineDescription", kSineDescription, kSineName},
                                           NameCase{"SineName", kSineName, kSineName},
                                           NameCase{"MonitorDescription", kMonitorDescription, "sorvane_null.monitor"},
                                           NameCase{"MonitorName", "sorvane_null.monitor", "sorvane_null.monitor"}),
                         [](const auto& info) { return std::string(info.param.label); });

struct UnknownCase {
    const char* label;
    const char* given;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class UnknownMicName : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownMicName, FailsInitWithTheOpenMessage) {
    SoundServerDir();
    const std::string path = TestFile("unknown.mp4");
    StdoutCapture capture;
    const bool ok = Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, GetParam().given, false);
    const std::string log = capture.Finish();
    EXPECT_FALSE(ok);
    // The reason follows, naming the microphone as it was given.
    EXPECT_EQ(log, std::string("Record: Video / Audio(Microphone)\nOpenMicrophoneDevice:Failed to open audio device!\n") +
                       "Microphone '" + GetParam().given + "': no capture source of that name is listed\n");
    EXPECT_EQ(gRecorder.sound.microphone, nullptr);
    EXPECT_TRUE(gRecorder.sound.sources.empty()) << "a failed Init keeps nothing open";
    gRecorder.ReleaseRecorder();
}

// Names are matched exactly: no prefix, no other letter case, no trimming.
INSTANTIATE_TEST_SUITE_P(Names, UnknownMicName,
                         ::testing::Values(UnknownCase{"NoSuchSource", "No such microphone"},
                                           UnknownCase{"PrefixOfAName", "sorvane_sin"},
                                           UnknownCase{"OtherLetterCase", "sine source at 440 hz"},
                                           UnknownCase{"TrailingSpace", "Sine source at 440 Hz "},
                                           UnknownCase{"PrefixOfADescription", "Sine source"}),
                         [](const auto& info) { return std::string(info.param.label); });

// What an earlier open remembered (the sine source: 44100 Hz) must not stand in for
// what the open of another device reports (the monitor: 48000 Hz), even when the
// probe is skipped: the resampler would read the sound at the wrong rate (the tone
// at 404 Hz).
TEST(MicProbe, SecondRecordingTakesTheRateTheOpenReportsOverTheRememberedOne) {
    SoundServerDir();
    TonePlayer tone(440);
    ASSERT_TRUE(tone.running());
    ASSERT_TRUE(tone.WaitUntilPlaying());

    StdoutCapture capture;
    ASSERT_TRUE(RecordMic(TestFile("first.mkv"), kSineName, 1.5)) << capture.Finish();
    const std::string second = TestFile("second.mkv");
    // As if the previous Init had named the same microphone: the probe is skipped.
    gRecorder.sound.probeMicrophone = false;
    ASSERT_TRUE(Init(second.c_str(), kWidth, kHeight, 4, 0, kFps, kMonitorDescription, false)) << capture.Finish();
    EXPECT_FALSE(gRecorder.sound.probeMicrophone);
    EXPECT_EQ(MicStream().sample_rate, 48000);
    EXPECT_EQ(MicStream().format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(MicStream().ch_layout.nb_channels, 2);
    EXPECT_EQ(ResamplerInputRate(), 48000);
    ASSERT_TRUE(PushAndStop(2, [] {})) << capture.Finish();
    capture.Finish();
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(second, &rate);
    ASSERT_GT(sound.size(), static_cast<size_t>(rate));
    const size_t from = sound.size() / 2 - rate / 2;
    const double level = MedianToneLevel(sound, rate, 440, from, rate, rate / 20);
    EXPECT_GT(level, 0.05);
    // 36 Hz apart: windows of a quarter second tell them apart.
    const double held = MedianToneLevel(sound, rate, 440, from, rate, rate / 4);
    EXPECT_LT(MedianToneLevel(sound, rate, 440.0 * 44100 / 48000, from, rate, rate / 4), held / 10)
        << "the remembered rate";
}

TEST(MicProbe, ProbesWhenNothingWasRememberedYet) {
    SoundServerDir();
    // As if the previous Init had named the same microphone: nothing to reuse yet in
    // this process, so the device's own parameters are taken.
    gRecorder.sound.probeMicrophone = false;
    const std::string path = TestFile("unprobed.mp4");
    StdoutCapture capture;
    const bool ok = Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, kMonitorDescription, false);
    const std::string log = capture.Finish();
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(log, "Record: Video / Audio(Microphone)\n");
    EXPECT_EQ(MicStream().sample_rate, 48000);
    EXPECT_EQ(MicStream().ch_layout.nb_channels, 2);
    EXPECT_EQ(MicStream().format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(ResamplerInputRate(), 48000);
    gRecorder.ReleaseRecorder();
}

// Stops the shared server on request and starts it again at the latest on the way
// out, so the tests after this one find it running.
class ServerOutage {
public:
    ~ServerOutage() {
        if (stopped_) SoundServer("start");
    }
    void Stop() { stopped_ = SoundServer("stop") || true; }
    bool Restart() {
        stopped_ = false;
        return SoundServer("start");
    }

private:
    bool stopped_ = false;
};

TEST(MicRecording, ServerStoppingMidRecordingStillFinishesTheFile) {
    SoundServerDir();
    const std::string path = TestFile("server-gone.mkv");
    ServerOutage outage;
    StdoutCapture capture;
    bool done;
    {
        TonePlayer tone(440);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(tone.WaitUntilPlaying());
        done = Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, kMonitorDescription, false) &&
               PushAndStop(3, [&] { outage.Stop(); });
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(outage.Restart());
    ASSERT_TRUE(done) << log;
    ExpectInOrder(log, {"Record: Video / Audio(Microphone)\n", kStopMessage, "All done!\n"});

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // Video goes on after the sound has gone; the sound holds what came before and
    // silence after it, to the picture's end (the track's first packet is the AAC
    // encoder's priming, 1024 samples before the picture's start).
    EXPECT_GT(video->durationSeconds, 2.5);
    EXPECT_GT(audio->durationSeconds, 1.0);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 1.0 / kFps + 1024.0 / 44100);
    EXPECT_EQ(DecodeVideo(path, 1000).size(), static_cast<size_t>(video->packets));
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_GT(sound.size(), static_cast<size_t>(rate));
    EXPECT_GT(ToneLevel(sound, rate, 440, rate / 4, rate / 2), 0.05);

    // A new recording opens the restarted server.
    StdoutCapture second;
    EXPECT_TRUE(RecordMic(TestFile("after-restart.mkv"), kSineName, 1)) << second.Finish();
}

namespace {

// A host callback that holds the mux thread for 200 ms per video packet until Stop: the
// encoder side takes about five frames a second while the sampler offers thirty (the
// encoder's look-ahead and the queue absorb the first seconds).
std::mutex gSlowMutex;
std::vector<std::pair<int32_t, int64_t>> gSlowCalls;

void SlowCallback(int32_t frameIndex, int64_t milliseconds) {
    {
        std::lock_guard<std::mutex> lock(gSlowMutex);
        gSlowCalls.emplace_back(frameIndex, milliseconds);
    }
    if (!gRecorder.life.stopRequested) std::this_thread::sleep_for(200ms);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(MicRecording, AnEncoderBehindRealTimeDropsSlotsAndTheFileKeepsTimeWithTheSound) {
    SoundServerDir();
    constexpr double kSeconds = 5;
    const std::string path = TestFile("overload.mkv");
    StdoutCapture capture;
    bool done = false;
    {
        TonePlayer tone(440);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(tone.WaitUntilPlaying());
        ASSERT_TRUE(Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, kMonitorDescription, false));
        SetTimeStampCallback(SlowCallback);
        done = PushAndStop(kSeconds, [] {});
        SetTimeStampCallback(nullptr);
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;

    // The drops are counted and reported, at most once a second while they happen.
    const int64_t dropped = gRecorder.video.droppedFrames;
    EXPECT_GT(dropped, kSeconds * kFps / 6) << log;
    const size_t reports = Count(log, " frames dropped, the encoder is behind real time\n");
    EXPECT_GE(reports, 1u) << log;
    EXPECT_LE(reports, static_cast<size_t>(kSeconds) + 2) << log;
    EXPECT_NE(log.find("video: " + std::to_string(dropped) + " frames dropped, the encoder is behind real time\n"),
              std::string::npos)
        << "the last report gives the final count\n" << log;

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // Fewer frames than slots, yet the picture lasts as long as the recording and the sound.
    EXPECT_LT(video->packets, kSeconds * kFps * 0.8);
    EXPECT_NEAR(video->durationSeconds, kSeconds, 0.5);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);

    // Each written frame carries its own slot: the callback reports it and its time, and
    // every slot up to the last one written was either written or dropped.
    std::lock_guard<std::mutex> lock(gSlowMutex);
    ASSERT_EQ(gSlowCalls.size(), static_cast<size_t>(video->packets));
    for (size_t i = 0; i < gSlowCalls.size(); ++i) {
        const auto [index, ms] = gSlowCalls[i];
        EXPECT_EQ(ms, static_cast<int64_t>(index) * 1000 / kFps) << "packet " << i;
        if (i > 0) {
            EXPECT_GT(index, gSlowCalls[i - 1].first) << "packet " << i;
        }
        // One tick of slack: a millisecond time base cannot hold 1/30 s exactly.
        EXPECT_NEAR(video->pts[i] - video->pts[0],
                    av_rescale_q(index - gSlowCalls[0].first, AVRational{1, kFps}, video->timeBase), 1)
            << "packet " << i;
    }
    EXPECT_LE(gSlowCalls.back().first + 1, video->packets + dropped);
    // A machine this loaded holds the capture thread up too; the sound it then reads in a
    // rush is still the tone, not silence in front of it and a cut behind.
    ExpectTone(path, 440);
}
