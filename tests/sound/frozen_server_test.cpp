// A sound server that stops answering (SIGSTOP): in the middle of a microphone
// recording the capture thread waits on it, and Stop must still end the recording
// within its bound, as a recording that lost a source; before Init, Init must give
// up on it within its bound in every sound mode. The server is resumed at the end of
// each test whatever happens.
// FFmpeg's pulse input waits on its main loop with no timeout and never asks the
// interrupt callback: the capture thread stays inside av_read_frame until the server
// runs again. The file is finished without it, and the next Init is refused until
// the server answers again and the thread has ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sorvane.h"
#include "support/frozen_server.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

TEST(FrozenSoundServer, StopEndsAMicrophoneRecordingWithinBound) {
    const pid_t pid = SoundServerPid();
    ASSERT_GT(pid, 0) << "no pid file of the private sound server";
    FrozenServer server(pid);
    bool froze = false;
    Recording recording;
    recording.path = TestFile("frozen.mkv");
    recording.micName = "Sine source at 440 Hz";
    recording.seconds = 3;
    recording.whileRecording = [&](double seconds, const std::string&) {
        if (seconds >= 1 && !froze) froze = server.Freeze();
        return true;
    };
    Clock::time_point stopped;
    recording.afterStop = [&] { stopped = Clock::now(); };
    const RecordResult result = RecordFor(recording);
    const double stopToDone = std::chrono::duration<double>(Clock::now() - stopped).count();
    server.Thaw();
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(froze);
    EXPECT_TRUE(result.done) << result.log;
    EXPECT_LT(stopToDone, 10.0) << result.log;
    EXPECT_NE(result.log.find("Sound did not end after Stop; its source does not answer\n"), std::string::npos)
        << result.log;
    // Silent from the freeze on: not a complete recording.
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_SOURCE_LOST);

    // The picture and the sound up to the freeze are in the file.
    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GE(video->durationSeconds, 2.5);
    EXPECT_GE(audio->durationSeconds, 0.5);

    // Once the server answers, the next recording is made as usual.
    const std::string again = TestFile("again.mkv");
    bool ok = false;
    for (auto deadline = Clock::now() + kDoneBound; !ok && Clock::now() < deadline;) {
        StdoutCapture capture;
        ok = Init(again.c_str(), 640, 480, 4, 0, 30, "Sine source at 440 Hz", false);
        const std::string log = capture.Finish();
        if (!ok) {
            ASSERT_NE(log.find("Init: the last recording's sound source does not answer"), std::string::npos) << log;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(ok);
    Stop();
    EXPECT_TRUE(WaitUntilDone());
}

// Init connects to the server in every sound mode, and a frozen one accepts the
// connection and never answers: each open gives up within its bound, Init says so
// and returns false, and the recorder is usable once the server runs again.
TEST(FrozenSoundServer, InitGivesUpOnAServerThatDoesNotAnswer) {
    const pid_t pid = SoundServerPid();
    ASSERT_GT(pid, 0) << "no pid file of the private sound server";
    struct Case {
        const char* name;
        const char* micName;
        bool speaker;
        const char* message;
    } const cases[] = {
        {"microphone", "Sine source at 440 Hz", false,
         "Microphone 'Sine source at 440 Hz': the sound server gave no answer within 5 s\n"},
        {"system sound", "", true, "Unable to retrieve device 80004005\n"},
        {"both", "Sine source at 440 Hz", true,
         "Microphone 'Sine source at 440 Hz': the sound server gave no answer within 5 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TestFile(std::string("frozen-init-") + c.name + ".mkv");
        bool ok = true;
        double seconds = 0;
        std::string log;
        {
            FrozenServer server(pid);
            ASSERT_TRUE(server.Freeze());
            const auto start = Clock::now();
            log = CaptureStdout([&] { ok = Init(path.c_str(), 640, 480, 4, 0, 30, c.micName, c.speaker); });
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        EXPECT_FALSE(ok) << log;
        EXPECT_LT(seconds, 10.0) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE);
    }
    // The server answers again: the next Init records.
    const std::string path = TestFile("frozen-init-after.mkv");
    bool ok = false;
    for (auto deadline = Clock::now() + kDoneBound; !ok && Clock::now() < deadline;) {
        StdoutCapture capture;
        ok = Init(path.c_str(), 640, 480, 4, 0, 30, "Sine source at 440 Hz", true);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ok);
    Stop();
    EXPECT_TRUE(WaitUntilDone());
}

}  // namespace
