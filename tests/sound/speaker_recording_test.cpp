// System-sound recordings against the private sound server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"
#include "support/tone_check.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

// Records a flat picture with system sound and no microphone, then reads the file back to check
// its streams, length and sound. Each test prepares the sound server and starts capturing standard
// output before recording, so that a failure can show the log. The shared helper drives one whole
// recording on the calling thread, from Init to the wait after Stop, and its halfway hook lets a
// test disturb the server between two pictures.
constexpr int kWidth = 640, kHeight = 480, kFps = 30;

// Pushes a grey picture at the frame rate for `seconds`, then Stop; true when
// IsDone turned 1 within a generous bound. `during` runs once at half time.
template <class F>
bool RecordSpeaker(const std::string& path, double seconds, F&& during) {
    std::vector<unsigned char> image(kWidth * kHeight * 4, 100);
    // On failure this returns before any picture is sent, so the hook never runs and Stop is not
    // called.
    if (!Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, "", true)) return false;
    const auto start = std::chrono::steady_clock::now();
    bool ran = false;
    // Deadlines count from the start, so delays do not add up: if the hook blocks for 200 ms,
    // about six pictures then go out without waiting. The first deadline is the start itself, so
    // pictures 0 and 1 go back to back, and 2 s gives about 62 pictures.
    for (int n = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++n) {
        SendImg(image.data());
        if (!ran && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds / 2)) {
            during();
            ran = true;
        }
        std::this_thread::sleep_until(start + n * 33ms);
    }
    Stop();
    // 3000 waits of 10 ms give at least 30 s before giving up.
    for (int i = 0; i < 3000 && !IsDone(); ++i) std::this_thread::sleep_for(10ms);
    return IsDone();
}

bool RecordSpeaker(const std::string& path, double seconds) {
    return RecordSpeaker(path, seconds, [] {});
}

}  // namespace

TEST(SpeakerRecording, CapturesWhatTheDefaultOutputPlays) {
    ASSERT_TRUE(SoundServer("env"));
    const std::string path = TestFile("tone.mkv");
    StdoutCapture capture;
    bool done;
    {
        // The player outlives the recording: it is heard before Init and ends with this block,
        // after the wait for the file.
        TonePlayer tone(1000);
        ASSERT_TRUE(tone.running());
        ASSERT_TRUE(tone.WaitUntilPlaying());
        done = RecordSpeaker(path, 3);
    }
    const std::string log = capture.Finish();
    ASSERT_TRUE(done) << log;

    const std::vector<std::string> ordered = {
        "Record: Video / Audio(speaker)\n", "wait for single to start record speaker\n", "start record speaker\n",
        "SpkSound Record Thread\xA3\xBA" "Stop record speaker sound.\n", "All done!\n"};
    // Each search begins after the previous match, so other lines may stand between these but
    // their order is fixed.
    size_t at = 0;
    for (const auto& m : ordered) {
        const size_t found = log.find(m, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << m << "\nlog:\n" << log;
        at = found + m.size();
    }

    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GT(audio->packets, 0);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);

    // What played from the first image on is there: the start is not silence, though
    // Init does not wait for the loopback's first sound. Then the tone alone in the
    // late second.
    ExpectTones(path, {.tones = {1000},
                       .level = 0.2,
                       .others = {440, 700, 2000},
                       .margin = 20,
                       .second = ToneSecond::Late,
                       .startLevel = 0.2});
}

TEST(SpeakerRecording, NothingPlayedGivesSilenceAsLongAsTheVideo) {
    ASSERT_TRUE(SoundServer("env"));
    const std::string path = TestFile("silence.mkv");
    StdoutCapture capture;
    ASSERT_TRUE(RecordSpeaker(path, 2)) << capture.Finish();
    // The message above is evaluated only on failure, so on success the capture is ended here.
    capture.Finish();
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(audio->durationSeconds, video->durationSeconds, 0.3);
    int rate = 0;
    const std::vector<float> sound = DecodeAudioMono(path, &rate);
    ASSERT_FALSE(sound.empty());
    EXPECT_LT(Rms(sound), 1e-3);
}

TEST(SpeakerRecording, ServerStoppingMidRecordingStillFinishesTheFile) {
    ASSERT_TRUE(SoundServer("env"));
    const std::string path = TestFile("server-gone.mkv");
    StdoutCapture capture;
    const bool done = RecordSpeaker(path, 2, [] { SoundServer("stop"); });
    const std::string log = capture.Finish();
    // Restarted before the first assertion, since a failing ASSERT leaves the test and later tests
    // would find the server stopped.
    const bool restarted = SoundServer("start");
    ASSERT_TRUE(done) << log;
    EXPECT_TRUE(restarted);
    EXPECT_NE(log.find("All done!\n"), std::string::npos);
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    // About 62 pictures are pushed in 2 s, so more than 40 means the video went on after the
    // server stopped at 1 s.
    EXPECT_GT(video->packets, 40);
    EXPECT_FALSE(DecodeVideo(path, 5).empty());

    // The recorder is usable again once the server is back.
    const std::string again = TestFile("after-restart.mkv");
    StdoutCapture second;
    EXPECT_TRUE(RecordSpeaker(again, 1)) << second.Finish();
}
