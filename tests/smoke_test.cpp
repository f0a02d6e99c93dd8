/*
 * Runs one recording through the public calls, Init, SendImg, Stop and IsDone, then reopens the
 * file to check its streams; the file is read after IsDone reports true, since Stop alone does not
 * mean it is finished.
 */
#include <gtest/gtest.h>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

#include <chrono>
#include <thread>
#include <vector>

using namespace sorvane_test;

TEST(Smoke, RecordsOneSecondOfNoAudioMkv) {
    const std::string path = TestFile("smoke.mkv");
    std::vector<unsigned char> image(640 * 480 * 4, 128);
    StdoutCapture capture;
    ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, "", false));
    for (int i = 0; i < 30; ++i) {
        SendImg(image.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    Stop();
    // Gives up after 1000 polls of 10 ms, about 10 s.
    for (int i = 0; i < 1000 && !IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(IsDone());
    const std::string log = capture.Finish();
    EXPECT_NE(log.find("All done!\n"), std::string::npos);
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.streams[0].codec, "h264");
    EXPECT_EQ(info.streams[1].codec, "aac");
}
