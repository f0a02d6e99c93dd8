// Microphone and system sound mixed, against the private sound server: a 440 Hz
// tone on a microphone that keeps real time (the monitor of a sink of the test's
// own) and a 1000 Hz tone played into the default output.
#include <gtest/gtest.h>

#include <chrono>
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

RecordResult RecordMixed(const std::string& path, double seconds) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    RecordResult result;
    StdoutCapture capture;
    result.initOk = Init(path.c_str(), 640, 480, 4, 0, 30, kMicrophone, true);
    if (result.initOk) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
            SendImg(image.data());
            std::this_thread::sleep_until(start + n * 33ms);
        }
        Stop();
        result.done = WaitUntilDone();
    }
    result.log = capture.Finish();
    return result;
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
              "OpenMicrophoneDevice:Failed to open audio device!\n");
    const RecordResult second = RecordMixed(TestFile("after.mkv"), 1);
    EXPECT_TRUE(second.initOk && second.done) << second.log;
}
