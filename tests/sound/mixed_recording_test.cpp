// Microphone and system sound mixed, against the private sound server: a 440 Hz
// tone on a microphone that keeps real time (the monitor of a sink of the test's
// own) and a 1000 Hz tone played into the default output.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMicrophone = "Monitor of Sorvane-Test-Microphone";

// `at` runs once, `atSeconds` after the first image.
template <class F>
RecordResult RecordMixed(const std::string& path, double seconds, double atSeconds, F&& at) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    RecordResult result;
    StdoutCapture capture;
    result.initOk = Init(path.c_str(), 640, 480, 4, 0, 30, kMicrophone, true);
    if (result.initOk) {
        const auto start = std::chrono::steady_clock::now();
        bool ran = false;
        for (int n = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
            SendImg(image.data());
            if (!ran && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(atSeconds)) {
                at();
                ran = true;
            }
            std::this_thread::sleep_until(start + n * 33ms);
        }
        Stop();
        result.done = WaitUntilDone();
    }
    result.log = capture.Finish();
    return result;
}

RecordResult RecordMixed(const std::string& path, double seconds) {
    return RecordMixed(path, seconds, seconds, [] {});
}

}  // namespace

TEST(MixedRecording, HoldsBothTonesAndLastsAsLongAsTheVideo) {
    SoundServerDir();
    const std::string path = TestFile("mixed.mkv");
    RecordResult result;
    {
        ScopedNullSink microphone("sorvane_test_mic", "Sorvane-Test-Microphone");
        ASSERT_TRUE(microphone.loaded());
        TonePlayer voice(440, 0.5, "sorvane_test_mic");
        TonePlayer tone(1000);
        ASSERT_TRUE(voice.running() && tone.running());
        ASSERT_TRUE(voice.WaitUntilPlaying() && tone.WaitUntilPlaying());
        result = RecordMixed(path, 3);
    }
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    const std::string args = "time_base=1/10000000:sample_rate=44100:sample_fmt=fltp:channel_layout=0x3";
    EXPECT_NE(result.log.find("Record: Video / Audio(Microphone + Speaker)\nfilter mic: " + args +
                              "\nfilter spk: " + args + "\n"),
              std::string::npos)
        << result.log;
    // The end: the mixer drains, the video finishes (as spelled), everything is released.
    const size_t mixerStop = result.log.find("Spkfifo or Afifo is empty!stop audio muxing\n");
    const size_t videoDone = result.log.find("video wirte done!\n");
    const size_t allDone = result.log.find("All done!\n");
    ASSERT_NE(mixerStop, std::string::npos) << result.log;
    ASSERT_NE(videoDone, std::string::npos) << result.log;
    ASSERT_NE(allDone, std::string::npos) << result.log;
    EXPECT_LT(videoDone, allDone);
    EXPECT_LT(mixerStop, allDone);

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.4);

    // The microphone's and the system sound's tone, both in the middle second.
    ExpectTones(path, {.tones = {440, 1000}, .others = {300, 700, 1500}, .minSeconds = 2});
}

// The system sound starting mid-recording leaves the microphone's level alone: the
// mix does not switch from the microphone alone to a mix of two once the loopback
// has something to say.
TEST(MixedRecording, TheMicrophoneKeepsItsLevelWhenTheSystemSoundStarts) {
    SoundServerDir();
    const std::string path = TestFile("mixed-start.mkv");
    RecordResult result;
    {
        ScopedNullSink microphone("sorvane_test_mic", "Sorvane-Test-Microphone");
        ASSERT_TRUE(microphone.loaded());
        TonePlayer voice(440, 0.5, "sorvane_test_mic");
        ASSERT_TRUE(voice.running());
        ASSERT_TRUE(voice.WaitUntilPlaying());
        std::unique_ptr<TonePlayer> tone;
        result = RecordMixed(path, 4, 1.5, [&] { tone = std::make_unique<TonePlayer>(1000); });
        ASSERT_TRUE(tone && tone->running());
    }
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;

    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_EQ(rate, 44100);
    ASSERT_GT(sound.size(), static_cast<size_t>(3.6 * rate));
    const auto at = [rate](double seconds) { return static_cast<size_t>(seconds * rate); };
    const double before = MedianToneLevel(sound, rate, 440, at(0.3), at(1.0), rate / 20);
    const double after = MedianToneLevel(sound, rate, 440, at(2.5), at(1.0), rate / 20);
    ASSERT_GT(before, 0.05) << "the microphone before the system sound";
    // The system sound is there in the second part, and not in the first.
    EXPECT_GT(MedianToneLevel(sound, rate, 1000, at(2.5), at(1.0), rate / 20), 0.05);
    EXPECT_LT(MedianToneLevel(sound, rate, 1000, at(0.3), at(1.0), rate / 20), 0.01);
    EXPECT_NEAR(20 * std::log10(after / before), 0, 1.0) << "before " << before << ", after " << after;
}

TEST(MixedRecording, AnUnknownMicrophoneFailsInitAndTheRecorderStaysUsable) {
    SoundServerDir();
    const std::string path = TestFile("unknown.mkv");
    bool ok = true;
    const std::string log =
        CaptureStdout([&] { ok = Init(path.c_str(), 640, 480, 4, 0, 30, "no such microphone", true); });
    ScopedNullSink microphone("sorvane_test_mic", "Sorvane-Test-Microphone");
    ASSERT_TRUE(microphone.loaded());
    EXPECT_FALSE(ok);
    EXPECT_EQ(log,
              "Record: Video / Audio(Microphone + Speaker)\n"
              "OpenMicrophoneDevice:Failed to open audio device!\n"
              "Microphone 'no such microphone': no capture source of that name is listed\n");
    const RecordResult second = RecordMixed(TestFile("after.mkv"), 1);
    EXPECT_TRUE(second.initOk && second.done) << second.log;
}

namespace {

// The streams the server records for its clients: the microphone and the monitor
// while a recording holds them.
int RecordingStreamsOnTheServer() {
    FILE* out = popen("pactl list short source-outputs 2>/dev/null", "r");
    if (!out) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(out)) != EOF;) lines += c == '\n';
    pclose(out);
    return lines;
}

// An Init that fails after both sources were opened (here the output cannot be
// created) leaves neither recording on the server: nothing is captured for a
// recording that does not exist.
TEST(MixedRecording, AFailedInitLeavesNoSourceRecording) {
    SoundServerDir();
    ASSERT_EQ(RecordingStreamsOnTheServer(), 0);
    bool ok = true;
    const std::string log = CaptureStdout(
        [&] { ok = Init(TestFile("no-such-dir/x.mkv").c_str(), 640, 480, 4, 0, 30, "Sine source at 440 Hz", true); });
    ASSERT_FALSE(ok);
    EXPECT_NE(log.find("Could not open output"), std::string::npos) << log;
    // The server drops a client's stream as it sees the disconnect.
    int streams = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if ((streams = RecordingStreamsOnTheServer()) == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(streams, 0);
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE);
}

}  // namespace
