// System sound with no sound server reachable.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

// A failed open of the sound device must leave nothing behind that blocks the next Init, so one
// process first fails with the speaker on and then records with it off.
TEST(SpeakerWithoutServer, InitFailsRetrievingTheDeviceAndTheRecorderStaysUsable) {
    const std::string path = TestFile("speaker.mkv");
    // Starts as true so that the check below passes only if Init really returned false.
    bool ok = true;
    const std::string log = CaptureStdout([&] { ok = Init(path.c_str(), 640, 480, 4, 0, 30, "", true); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "Record: Video / Audio(speaker)\nUnable to retrieve device 80004005\n");

    const std::string plain = TestFile("plain.mkv");
    std::vector<unsigned char> image(640 * 480 * 4, 60);
    StdoutCapture capture;
    ASSERT_TRUE(Init(plain.c_str(), 640, 480, 4, 0, 30, "", false));
    // Fifteen images 33 ms apart last about half a second, close to 15 frames at 30 fps. The check
    // for more than 5 packets leaves room for a slow machine.
    for (int i = 0; i < 15; ++i) {
        SendImg(image.data());
        std::this_thread::sleep_for(33ms);
    }
    Stop();
    // Waits at most 2000 x 10 ms, about 20 s, so a recorder that hangs fails the test instead of
    // blocking it.
    for (int i = 0; i < 2000 && !IsDone(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(IsDone()) << capture.Finish();
    capture.Finish();
    const MediaInfo info = ReadMedia(plain);
    ASSERT_TRUE(info.opened);
    ASSERT_NE(info.Find(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 5);
}

// Both sources fail, opened side by side: the messages are those of one open after the
// other, which stops at the microphone, whatever the loopback's thread reported.
TEST(SpeakerWithoutServer, MixedInitReportsOnlyTheMicrophoneWhenBothFail) {
    const std::string path = TestFile("mixed.mkv");
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ok = true;
        const std::string log =
            CaptureStdout([&] { ok = Init(path.c_str(), 640, 480, 4, 0, 30, "Some Microphone", true); });
        EXPECT_FALSE(ok);
        // The microphone's reason follows, in FFmpeg's words (no server to connect to),
        // and nothing of the loopback's.
        const std::string head =
            "Record: Video / Audio(Microphone + Speaker)\nOpenMicrophoneDevice:Failed to open audio device!\n"
            "Microphone 'Some Microphone': ";
        EXPECT_EQ(log.rfind(head, 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    }
}
