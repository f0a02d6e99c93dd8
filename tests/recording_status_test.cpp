// GetRecordingStatus: what a host learns of how its recording ended, from the
// start of the process through a complete recording, one stopped before its first
// image, a refused Init, and an output on a disk that fills up.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/small_disk.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// Pictures x264 cannot make small: every call a different noise.
std::vector<std::vector<uint8_t>> NoiseImages(int width, int height, int count) {
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> images(static_cast<size_t>(count));
    for (auto& image : images) {
        image.resize(static_cast<size_t>(width) * height * 4);
        for (auto& byte : image) byte = static_cast<uint8_t>(random());
    }
    return images;
}

}  // namespace

TEST(RecordingStatus, FollowsTheLifeOfARecording) {
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE) << "no recording yet";
    StdoutCapture quiet;

    // A complete recording: running while it records, complete after IsDone.
    Recording recording;
    recording.path = TestFile("clip.mkv");
    recording.seconds = 0.5;
    int32_t during = -1, afterInit = -1;
    recording.beforeFirstImage = [&] { afterInit = GetRecordingStatus(); };
    recording.whileRecording = [&](double, const std::string&) {
        during = GetRecordingStatus();
        // Refused while running: the running recording's status is kept.
        const std::string other = TestFile("other.mkv");
        EXPECT_FALSE(Init(other.c_str(), 640, 480, 4, 0, 30, "", false));
        return true;
    };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk && result.done);
    EXPECT_EQ(afterInit, SORVANE_STATUS_RUNNING);
    EXPECT_EQ(during, SORVANE_STATUS_RUNNING);
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
    EXPECT_GT(ReadMedia(recording.path).streams.at(0).packets, 0);

    // Stopped before the first image.
    const std::string never = TestFile("never.mkv");
    ASSERT_TRUE(Init(never.c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_RUNNING);
    Stop();
    ASSERT_TRUE(WaitUntilDone());
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NOTHING_RECORDED);

    // A refused Init leaves no recording to speak of.
    const std::string bad = TestFile("no-such-dir/clip.mkv");
    EXPECT_FALSE(Init(bad.c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_NONE);
}

TEST(RecordingStatus, IsDiskFullWhenTheFilesystemFillsUp) {
    const std::vector<std::vector<uint8_t>> images = NoiseImages(1920, 1080, 4);
    for (const char* name : {"full.mp4", "full.mkv"}) {
        SCOPED_TRACE(name);
        SmallDisk disk("6m");
        ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs (the tests run as root): " << disk.error();
        Recording recording;
        recording.path = disk.File(name);
        recording.width = 1920;
        recording.height = 1080;
        recording.image = [&](int call) { return images[static_cast<size_t>(call) % images.size()].data(); };
        // A bound: noise at 1080p fills 6 MiB within seconds; the muxer's interleaving may
        // hold packets back for up to 10 s first.
        recording.seconds = 40;
        double failedAt = -1;
        recording.whileRecording = [&](double seconds, const std::string&) {
            if (failedAt < 0 && GetRecordingStatus() != SORVANE_STATUS_RUNNING) failedAt = seconds;
            return failedAt < 0 || seconds < failedAt + 0.5;
        };
        const RecordResult result = RecordFor(recording);
        ASSERT_TRUE(result.initOk) << result.log;
        ASSERT_TRUE(result.done) << result.log;
        ASSERT_GE(failedAt, 0) << "the disk never filled:\n" << result.log;
        EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_DISK_FULL) << result.log;
        EXPECT_NE(result.log.find("Error muxing packet\n"), std::string::npos) << result.log;
    }
    // The next recording starts afresh.
    Recording next;
    next.path = TestFile("next.mkv");
    next.seconds = 0.3;
    ASSERT_TRUE(RecordFor(next).done);
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE);
}
