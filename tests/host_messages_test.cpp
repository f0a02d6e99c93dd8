// What the host is told: every message through the log callback as UTF-8 lines
// (FFmpeg's and x264's too), standard output kept clean when it carries the
// recording, and a misuse in a loop said once per recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/valid_utf8.h"
#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// Every line the library hands to the callback, from whichever thread.
class LineLog {
public:
    static void Callback(const char* line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

private:
    static std::mutex mutex_;
    static std::vector<std::string> lines_;
};
std::mutex LineLog::mutex_;
std::vector<std::string> LineLog::lines_;

// Unsets the callback at the end of a test, whatever happened in it.
struct CallbackSet {
    CallbackSet() { SetLogCallback(LineLog::Callback); }
    ~CallbackSet() { SetLogCallback(nullptr); }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

}  // namespace

TEST(LogText, BecomesUtf8) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    } const cases[] = {
        {"GbkColon", "StartMux" SV_COLON "Failed to flush encoder!", "StartMux\xEF\xBC\x9A" "Failed to flush encoder!"},
        {"TwoColons", "a" SV_COLON "b" SV_COLON, "a\xEF\xBC\x9A" "b\xEF\xBC\x9A"},
        {"Ascii", "All done!", "All done!"},
        {"Utf8Kept", "Microphone lost: \xC3\xA9t\xC3\xA9", "Microphone lost: \xC3\xA9t\xC3\xA9"},
        {"LoneLeadByte", "x\xA3", "x\xEF\xBF\xBD"},
        {"ColonHalfFirst", "\xBA\xA3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorvane::LogTextToUtf8(c.in), c.out);
    }
}

TEST(LogCallback, ReceivesTheLibrarysAndFfmpegsLinesAndNothingGoesToTheStandardStreams) {
    Recording recording;
    recording.path = TestFile("clip.mkv");
    recording.seconds = 0.5;
    std::string err;
    RecordResult result;
    {
        CallbackSet set;
        StdoutCapture errors(2);
        result = RecordFor(recording);
        // A thread prefix with its full-width colon, as the sound threads write it.
        sorvane::Log("SpkSound Record Thread" SV_COLON "Stop record speaker sound.\n");
        err = errors.Finish();
    }
    const std::vector<std::string> lines = LineLog::Take();
    ASSERT_TRUE(result.initOk && result.done) << Joined(lines);
    EXPECT_EQ(result.log, "") << "standard output stays clean";
    EXPECT_EQ(err, "") << "FFmpeg's lines go to the callback, not to standard error";
    for (const char* line : {"Record: No Audio", "video write done!", "write trailer...", "All done!",
                             "SpkSound Record Thread\xEF\xBC\x9AStop record speaker sound."})
        EXPECT_TRUE(HasLine(lines, line)) << line << " in\n" << Joined(lines);
    // x264's own lines come through FFmpeg's log.
    EXPECT_TRUE(HasLineStarting(lines, "[libx264 @ ")) << Joined(lines);
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(sorvane::ValidUtf8(line), line) << "not UTF-8: " << line;
    }

    // Without the callback, standard output as before.
    const RecordResult again = RecordFor(recording);
    ASSERT_TRUE(again.initOk && again.done) << again.log;
    EXPECT_EQ(again.log.rfind("Record: No Audio\n", 0), 0u) << again.log;
    EXPECT_NE(again.log.find("All done!\n"), std::string::npos) << again.log;
    EXPECT_TRUE(LineLog::Take().empty()) << "the callback is off";
}

TEST(StandardOutputOutput, CarriesOnlyTheRecordingAndTheMessagesGoToStandardError) {
    for (const char* output : {"pipe:1.ts", "pipe:.ts"}) {
        SCOPED_TRACE(output);
        Recording recording;
        recording.path = output;
        recording.seconds = 1;
        std::string stream, err;
        RecordResult result;
        {
            StdoutCapture errors(2);
            result = RecordFor(recording);  // its capture of fd 1 receives the stream
            err = errors.Finish();
        }
        stream = result.log;
        ASSERT_TRUE(result.initOk && result.done) << err;
        for (const char* message : {"Record: No Audio\n", "write trailer...\n", "All done!\n", "[libx264 @ "}) {
            EXPECT_EQ(stream.find(message), std::string::npos) << message << " inside the stream";
            EXPECT_NE(err.find(message), std::string::npos) << message << " on standard error:\n" << err;
        }
        const std::string file = TestFile("stdout.ts");
        ASSERT_TRUE(WriteFile(file, std::vector<uint8_t>(stream.begin(), stream.end())));
        const MediaInfo info = ReadMedia(file);
        ASSERT_TRUE(info.opened);
        EXPECT_EQ(info.format, "mpegts");
        ASSERT_FALSE(info.streams.empty());
        ExpectFramesForLength(info.streams[0].packets, result.elapsedSeconds, 30);
        EXPECT_EQ(DecodeVideo(file, 1000).size(), static_cast<size_t>(info.streams[0].packets)) << "every frame decodes";

        // The next recording to a file logs to standard output again.
        Recording next;
        next.path = TestFile("next.mkv");
        next.seconds = 0.3;
        const RecordResult after = RecordFor(next);
        ASSERT_TRUE(after.initOk && after.done);
        EXPECT_EQ(after.log.rfind("Record: No Audio\n", 0), 0u) << after.log;
    }
}

// A host that repeats a mistake in a loop hears of it once per recording.
TEST(Misuse, InALoopIsSaidOncePerRecording) {
    const std::vector<uint8_t> image = BlockImage(640, 480, 4);
    const unsigned char* picture = image.data();
    constexpr int kCalls = 2000;
    struct Case {
        const char* name;
        const char* message;
        void (*call)(const unsigned char* image);
        bool prepared;  // Init before the loop
    } const cases[] = {
        {"WithoutInit", "SendImg: no recording is prepared; call Init first\n", [](const unsigned char* i) { SendImg(i); },
         false},
        {"NullImage", "SendImg: image is null\n", [](const unsigned char*) { SendImg(nullptr); }, true},
        {"NullTimecode", "SendImgWithTimeCode: timecode is null\n",
         [](const unsigned char* i) { SendImgWithTimeCode(i, nullptr); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int recording = 0; recording < 2; ++recording) {
            const std::string path = TestFile(std::string(c.name) + std::to_string(recording) + ".mkv");
            bool ok = false;
            CaptureStdout([&] {
                ok = Init(path.c_str(), 640, 480, 4, 0, 30, "", false);
                // A recording that ended before its first image: nothing is prepared any more.
                if (!c.prepared) Stop();
            });
            ASSERT_TRUE(ok);
            const std::string log = CaptureStdout([&] {
                for (int i = 0; i < kCalls; ++i) c.call(picture);
            });
            EXPECT_EQ(log, c.message) << "recording " << recording;
            CaptureStdout([] { Stop(); });
            ASSERT_TRUE(WaitUntilDone());
        }
    }

    // After Stop, while the recording is being finished.
    for (int recording = 0; recording < 2; ++recording) {
        Recording r;
        r.path = TestFile("stopped" + std::to_string(recording) + ".mkv");
        r.seconds = 0.3;
        std::string late;
        r.afterStop = [&] {
            late = CaptureStdout([&] {
                for (int i = 0; i < kCalls; ++i) SendImg(picture);
            });
        };
        const RecordResult result = RecordFor(r);
        ASSERT_TRUE(result.done);
        // The ending recording's own lines ("flush video", ...) may fall into the capture.
        const std::string message = "waiting for flushing after stop ...\n";
        EXPECT_EQ(late.find(message), late.rfind(message)) << "said more than once: " << late;
        EXPECT_NE(late.find(message), std::string::npos) << "recording " << recording << ": " << late;
    }
}
