// What Init refuses before it opens anything: containers that cannot hold H.264
// with AAC, images below every standard size, and frame queues beyond the bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// Calls Init with parameters it has to turn down and checks that it returns false, prints exactly
// the expected text, creates no file and leaves nothing prepared, so that a following SendImg asks
// for Init. The rows of kRefusals feed the parameterised test; a null message marks a row that
// must be accepted instead. A separate test then makes a full recording after a refused container,
// to show that the refusal leaves the recorder usable.
struct RefusalCase {
    const char* name;
    const char* file;
    int width, height, fps;
    const char* message;
};

const RefusalCase kRefusals[] = {
    {"Wav", "a.wav", 640, 480, 30,
     "Record: No Audio\nInit: the wav container cannot hold H.264 video with AAC sound (Invalid argument)\n"},
    {"Ogg", "a.ogg", 640, 480, 30,
     "Record: No Audio\nInit: the ogg container cannot hold H.264 video with AAC sound (Invalid argument)\n"},
    {"Webm", "a.webm", 640, 480, 30,
     "Record: No Audio\nInit: the webm container cannot hold H.264 video with AAC sound (Invalid argument)\n"},
    {"Mp3", "a.mp3", 640, 480, 30,
     "Record: No Audio\nInit: the mp3 container cannot hold H.264 video with AAC sound (it keeps no timestamps)\n"},
    {"RawSamples", "a.sw", 640, 480, 30,
     "Record: No Audio\nInit: the s16le container cannot hold H.264 video with AAC sound (it keeps no timestamps)\n"},
    {"BelowEveryLandscapeSize", "a.mkv", 300, 200, 30,
     "Init: no standard video size fits in a 300x200 image; the smallest are 320x240 and, upright, 480x640\n"},
    {"NarrowerThanEveryPortraitSize", "a.mkv", 479, 700, 30,
     "Init: no standard video size fits in a 479x700 image; the smallest are 320x240 and, upright, 480x640\n"},
    // 240 frames of 3840x2160 are 2.78 GiB; the fifo allocation failed later without saying why.
    {"UhdAt240Fps", "a.mkv", 3840, 2160, 240,
     "Init: one second of 3840x2160 video at 240 fps needs 2848 MiB of frame queue, more than the 1024 MiB "
     "allowed; lower the frame rate or the image size\n"},
    {"UhdJustOverTheBound", "a.mkv", 3840, 2160, 87,
     "Init: one second of 3840x2160 video at 87 fps needs 1033 MiB of frame queue, more than the 1024 MiB "
     "allowed; lower the frame rate or the image size\n"},
    // The bound applies to the snapped size: this image is cut to 1920x1080.
    {"SnappedSizeCounts", "a.mkv", 2000, 1100, 240, nullptr},
};

// gtest finds this overload through the namespace of RefusalCase, so it must stay beside the type.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class InitRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InitRefusal, ReturnsFalseWithItsMessageBeforeOpeningAnything) {
    const RefusalCase& c = GetParam();
    const std::string path = TestFile(c.file);
    bool ok = true;
    const std::string log = CaptureStdout([&] { ok = Init(path.c_str(), c.width, c.height, 4, 0, c.fps, "", false); });
    if (!c.message) {
        // 1920x1080 at 240 fps: 712 MiB, within the bound.
        EXPECT_TRUE(ok) << log;
        Stop();
        // Read without waiting, unlike after a recording with images: here Stop itself has to
        // bring the recording to its end.
        EXPECT_TRUE(IsDone()) << "Stop before the first image ends the prepared recording";
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, c.message);
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing may be created";
    // A full image of the refused size, so that the call below differs from a proper one only in
    // the missing preparation.
    std::vector<unsigned char> image(static_cast<size_t>(c.width) * c.height * 4, 1);
    EXPECT_EQ(CaptureStdout([&] { SendImg(image.data()); }), "SendImg: no recording is prepared; call Init first\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, InitRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InitRefusal, TheRecorderRecordsAfterARefusedContainer) {
    // This container is turned down after the mode line, so Init has got further than with a
    // refused size or frame queue.
    const std::string refused = TestFile("first.wav");
    ASSERT_FALSE(CaptureStdout([&] { (void)Init(refused.c_str(), 640, 480, 4, 0, 30, "", false); }).empty());
    Recording recording;
    recording.path = TestFile("then.mkv");
    recording.seconds = 0.5;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk && result.done) << result.log;
    const MediaInfo info = ReadMedia(recording.path);
    ASSERT_TRUE(info.opened);
    // Must stop the test if there is no video stream, because the next line dereferences the
    // result.
    ASSERT_NE(info.Find(AVMEDIA_TYPE_VIDEO), nullptr);
    // Half a second at 30 fps is about 15 frames; the low limit leaves room for a slow machine and
    // still shows that images were recorded.
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 3);
}

}  // namespace
