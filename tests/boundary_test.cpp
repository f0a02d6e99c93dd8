// Bad input at the exports: a clear message, no crash, nothing changed, and the
// recorder records normally afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// One call that Init must refuse, with the exact text it must print. A null file with nullPath
// unset makes the empty path, so null and empty are tested as separate mistakes.
struct InitCase {
    const char* name;
    bool nullPath;
    const char* file;  // in the test's directory
    int width, height, bytesPerPixel, flag, fps;
    bool nullMic;
    const char* message;  // printed exactly; %s stands for the output path
};

// Rows vary a 640x480, 4-byte, 30 fps call. The three size rows cross different limits:
// 40000x40000x4 is 6.4e9 bytes, past 32 bits; 2147483647 squared times 4 is about 1.8e19, past a
// signed 64-bit value; 32768x16384x4 is 2147483648, one more than INT_MAX. The rows expecting
// "Record: No Audio" first are refused only after Init has dealt with the sound.
const InitCase kBadInits[] = {
    {"null path", true, nullptr, 640, 480, 4, 0, 30, false, "Init: outputPath is null\n"},
    {"empty path", false, nullptr, 640, 480, 4, 0, 30, false, "Init: no output path given\n"},
    {"null mic", false, "a.mkv", 640, 480, 4, 0, 30, true,
     "Init: micName is null; pass \"\" to record without a microphone\n"},
    {"bpp 0", false, "a.mkv", 640, 480, 0, 0, 30, false, "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not 0\n"},
    {"bpp 2", false, "a.mkv", 640, 480, 2, 0, 30, false, "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not 2\n"},
    {"bpp 8", false, "a.mkv", 640, 480, 8, 0, 30, false, "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not 8\n"},
    {"bpp -4", false, "a.mkv", 640, 480, -4, 0, 30, false,
     "Init: bytesPerPixel must be 3 (RGB24) or 4 (RGBA), not -4\n"},
    {"zero width", false, "a.mkv", 0, 480, 4, 0, 30, false, "Init: invalid image size 0x480\n"},
    {"negative size", false, "a.mkv", -640, -480, 4, 0, 30, false, "Init: invalid image size -640x-480\n"},
    {"32-bit overflow", false, "a.mkv", 40000, 40000, 4, 0, 30, false,
     "Init: an image of 40000x40000 pixels is too large\n"},
    {"64-bit overflow", false, "a.mkv", 2147483647, 2147483647, 4, 0, 30, false,
     "Init: an image of 2147483647x2147483647 pixels is too large\n"},
    {"just over 2 GiB", false, "a.mkv", 32768, 16384, 4, 0, 30, false,
     "Init: an image of 32768x16384 pixels is too large\n"},
    {"fps 0", false, "a.mkv", 640, 480, 4, 0, 0, false, "Init: fps must be between 1 and 240, not 0\n"},
    {"fps -30", false, "a.mkv", 640, 480, 4, 0, -30, false, "Init: fps must be between 1 and 240, not -30\n"},
    {"fps 241", false, "a.mkv", 640, 480, 4, 0, 241, false, "Init: fps must be between 1 and 240, not 241\n"},
    {"fps max", false, "a.mkv", 640, 480, 4, 0, INT_MAX, false,
     "Init: fps must be between 1 and 240, not 2147483647\n"},
    {"flag 4", false, "a.mkv", 640, 480, 4, 4, 30, false, "flag unsupport!\n"},
    {"too small", false, "a.mkv", 300, 200, 4, 0, 30, false,
     "Init: no standard video size fits in a 300x200 image; the smallest are 320x240 and, upright, 480x640\n"},
    {"unknown container", false, "a.unknownext", 640, 480, 4, 0, 30, false,
     "Record: No Audio\nFailed to create output context.\n"},
    {"path is a directory", false, "dir.mkv", 640, 480, 4, 0, 30, false,
     "Init: the output path '%s' is a directory; give a file name inside it\n"},
    {"missing directory", false, "missing/a.mkv", 640, 480, 4, 0, 30, false,
     "Record: No Audio\nCould not open output '%s'.\nNo such file or directory\n"},
};

// Puts the path in place of the first %s as plain text, so a percent sign in the path does no
// harm; a message without %s comes back unchanged.
std::string Expand(const char* message, const std::string& path) {
    std::string text = message;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

// Makes a half-second recording and reads it back. The tests on opened and on the found stream
// must come before packets is read, as && stops at the first that fails.
bool RecordsNormally(const std::string& path) {
    Recording rec;
    rec.path = path;
    rec.seconds = 0.5;
    const RecordResult result = RecordFor(rec);
    if (!result.initOk || !result.done) return false;
    const MediaInfo info = ReadMedia(path);
    return info.opened && info.Find(AVMEDIA_TYPE_VIDEO) && info.Find(AVMEDIA_TYPE_VIDEO)->packets > 5;
}

}  // namespace

TEST(Boundary, BadInitArgumentsAreRefusedWithTheirMessage) {
    // Gives the directory row a real directory under a file-like name. The result is not checked,
    // so one left by an earlier run serves as well.
    mkdir(TestFile("dir.mkv").c_str(), 0755);
    for (const InitCase& c : kBadInits) {
        SCOPED_TRACE(c.name);
        const std::string path = c.file ? TestFile(c.file) : "";
        // Starts as true, so the check below passes only if Init itself returned false.
        bool ok = true;
        const std::string log = CaptureStdout([&] {
            ok = Init(c.nullPath ? nullptr : path.c_str(), c.width, c.height, c.bytesPerPixel, c.flag, c.fps,
                      c.nullMic ? nullptr : "", false);
        });
        EXPECT_FALSE(ok);
        // Compares the whole output, so an extra line fails the row just as a missing one does.
        EXPECT_EQ(log, Expand(c.message, path));
        EXPECT_TRUE(IsDone()) << "a refused Init leaves nothing to wait for";
        // Images after a refused Init are refused too, without touching anything.
        std::vector<unsigned char> image(640 * 480 * 4, 1);
        EXPECT_EQ(CaptureStdout([&] { SendImg(image.data()); }),
                  "SendImg: no recording is prepared; call Init first\n");
    }
    // Runs in the same process after every refusal, so state left behind by any of them would show
    // here.
    EXPECT_TRUE(RecordsNormally(TestFile("after.mkv")));
}

TEST(Boundary, NullImagesAndTimecodesAreRefusedAndTheRecordingGoesOn) {
    const std::string path = TestFile("nulls.mkv");
    ASSERT_TRUE(Init(path.c_str(), 640, 480, 4, 0, 30, "", false));
    EXPECT_EQ(CaptureStdout([] { SendImg(nullptr); }), "SendImg: image is null\n");
    std::vector<unsigned char> image(640 * 480 * 4, 200);
    // The null image reported just before does not silence this message: each mistake has its own
    // first report.
    EXPECT_EQ(CaptureStdout([&] { SendImgWithTimeCode(image.data(), nullptr); }),
              "SendImgWithTimeCode: timecode is null\n");
    // Said once per recording: a host repeating the mistake in a loop is not flooded.
    EXPECT_EQ(CaptureStdout([] { SendImgWithTimeCode(nullptr, "00:00:01:00"); }), "");
    // Silent because the null timecode was already reported above, in this same recording.
    EXPECT_EQ(CaptureStdout([&] { SendImgWithTimeCode(image.data(), nullptr); }), "");
    // None of them started the recording; a real image does.
    EXPECT_FALSE(IsDone());
    // Holds the library's output while recording, to be shown if the wait fails. Finish runs once
    // either way, since the failing assertion leaves the test.
    StdoutCapture capture;
    // Sent without pauses, so the test asks only for some video packets, not for ten.
    for (int i = 0; i < 10; ++i) SendImg(image.data());
    Stop();
    // The file is read only after this wait, because Stop alone does not mean that writing has
    // ended.
    ASSERT_TRUE(WaitUntilDone()) << capture.Finish();
    capture.Finish();
    const MediaInfo info = ReadMedia(path);
    ASSERT_TRUE(info.opened);
    EXPECT_GT(info.Find(AVMEDIA_TYPE_VIDEO)->packets, 0);
}

TEST(Boundary, MicrophoneListRefusesANullLengthAndTouchesNothing) {
    char buffer[16];
    // A known fill makes any write to the buffer visible.
    std::memset(buffer, 'x', sizeof buffer);
    const std::string refused = "GetMicrophoneList: length must not be null\n";
    int32_t result = 0;
    EXPECT_EQ(CaptureStdout([&] { result = GetMicrophoneList(buffer, nullptr); }), refused);
    EXPECT_EQ(result, -1);
    for (char c : buffer) EXPECT_EQ(c, 'x');
    // With both pointers null, the length is still what gets reported.
    EXPECT_EQ(CaptureStdout([&] { result = GetMicrophoneList(nullptr, nullptr); }), refused);
    EXPECT_EQ(result, -1);
}
