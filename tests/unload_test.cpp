// A host that exits mid-recording without Stop: unloading the library finishes the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

TEST(Unload, ExitDuringARecordingStillWritesAPlayableMp4) {
    const std::string path = TestFile("exit.mp4");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::vector<uint8_t> image = BlockImage(640, 480, 4);
        if (!Init(path.c_str(), 640, 480, 4, 0, 30, "", false)) _exit(3);
        for (int i = 0; i < 30; ++i) {
            SendImg(image.data());
            std::this_thread::sleep_for(33ms);
        }
        std::exit(0);  // static destructors run: the library is unloaded mid-recording
    }
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 3000 && (waited = waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if (waited == 0) kill(child, SIGKILL);
    ASSERT_EQ(waited, child) << "the process did not exit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // MP4 is readable only with its trailer, so this shows the recording was finished.
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GE(video->packets, 25);
    EXPECT_EQ(static_cast<int64_t>(DecodeVideo(path, 1000).size()), video->packets);
}
