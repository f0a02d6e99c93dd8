// Sound sources that fail or drift, against the private sound server: the server
// stopped and restarted mid-recording (microphone, system sound), a microphone
// whose clock runs 1 % fast (the pipe source fed at 1.01 x real time), alone and
// mixed with the system sound. Each recording is read back and decoded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/sound_server.h"
#include "support/stdout_capture.h"
#include "support/test_microphones.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 30;
constexpr double kFrame = 1.0 / kFps;
// The AAC track starts with the encoder's priming, one frame before the picture.
constexpr double kPriming = 1024.0 / 44100;

struct Step {
    double at;  // seconds after the first image
    std::function<void()> action;
};

struct Result {
    bool initOk = false, done = false;
    double stopToDoneSeconds = 0;
    std::string log;
};

// Init, pictures at the frame rate for `seconds` with the steps at their times,
// Stop, IsDone within the helpers' bound.
Result Record(const std::string& path, const char* mic, bool speaker, double seconds, std::vector<Step> steps = {}) {
    const std::vector<uint8_t> image = BlockImage(kWidth, kHeight, 4);
    Result result;
    StdoutCapture capture;
    result.initOk = Init(path.c_str(), kWidth, kHeight, 4, 0, kFps, mic, speaker);
    if (result.initOk) {
        const auto start = std::chrono::steady_clock::now();
        size_t next = 0;
        for (int n = 1;; ++n) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (t >= seconds) break;
            SendImg(image.data());
            while (next < steps.size() && steps[next].at <= t) steps[next++].action();
            std::this_thread::sleep_until(start + n * std::chrono::microseconds(1000000 / kFps));
        }
        Stop();
        const auto stopped = std::chrono::steady_clock::now();
        result.done = WaitUntilDone();
        result.stopToDoneSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    }
    result.log = capture.Finish();
    return result;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Track {
    double video = 0, audio = 0;
    std::vector<float> sound;
    int rate = 0;
    double ToneAt(double frequency, double from, double to) const {
        return MedianToneLevel(sound, rate, frequency, static_cast<size_t>(from * rate),
                               static_cast<size_t>((to - from) * rate), rate / 20);
    }
    double RmsAt(double from, double to) const {
        return Rms(sound, static_cast<size_t>(from * rate), static_cast<size_t>((to - from) * rate));
    }
};

Track ReadBack(const std::string& path) {
    Track t;
    const MediaInfo info = ReadMedia(path);
    EXPECT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* audio = info.Find(AVMEDIA_TYPE_AUDIO);
    EXPECT_TRUE(video && audio);
    if (!video || !audio) return t;
    t.video = video->durationSeconds;
    t.audio = audio->durationSeconds;
    t.sound = DecodeAudioMono(path, &t.rate);
    EXPECT_EQ(t.rate, 44100);
    return t;
}

// The server goes away for a few seconds, as a desktop restarting its sound service.
class ServerRestart {
public:
    explicit ServerRestart(ScopedTestMicrophones* mics = nullptr) : mics_(mics) {}
    ~ServerRestart() {
        if (stopped_) Start();
    }
    void Stop() {
        stopped_ = SoundServer("stop");
    }
    bool Start() {
        stopped_ = false;
        return SoundServer("start") && (!mics_ || mics_->Reload());
    }

private:
    ScopedTestMicrophones* mics_;
    bool stopped_ = false;
};

}  // namespace

// The microphone's server stops at 2 s and is back at 4.5 s: the picture runs to the
// end in real time, silence stands where the microphone was gone, it is reopened
// and heard again, and the host is told once of each.
TEST(SourceFaults, MicrophoneLostAndBackLeavesSilenceInItsPlace) {
    SoundServerDir();
    ScopedTestMicrophones mics;
    ASSERT_TRUE(mics.loaded());
    ServerRestart restart(&mics);
    const std::string path = TestFile("mic-restart.mkv");
    const Result r = Record(path, kTimedMicrophone, false, 9,
                            {{2.0, [&] { restart.Stop(); }}, {4.5, [&] { EXPECT_TRUE(restart.Start()); }}});
    ASSERT_TRUE(r.initOk) << r.log;
    ASSERT_TRUE(r.done) << r.log;
    EXPECT_EQ(Count(r.log, "Microphone lost: "), 1u) << r.log;
    EXPECT_EQ(Count(r.log, "Microphone back\n"), 1u) << r.log;
    EXPECT_LT(r.log.find("Microphone lost: "), r.log.find("Microphone back\n"));
    EXPECT_LT(r.stopToDoneSeconds, 5.0);
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << "back before the end";

    const Track t = ReadBack(path);
    EXPECT_GT(t.video, 8.5);  // the picture did not wait for the sound
    EXPECT_NEAR(t.audio, t.video, kFrame + kPriming);
    EXPECT_GT(t.ToneAt(440, 0.5, 1.8), 0.1);
    EXPECT_LT(t.RmsAt(2.6, 4.4), 0.01);  // gone: silence
    // Reopened within about a second of the server's return, heard to the end.
    EXPECT_GT(t.ToneAt(440, 6.5, 8.5), 0.1);
}

// The same for the system sound: silence while the server is gone, the default
// output's monitor opened again once it is back, the tone heard again.
TEST(SourceFaults, SystemSoundLostAndBackLeavesSilenceInItsPlace) {
    SoundServerDir();
    ServerRestart restart;
    std::unique_ptr<TonePlayer> tone = std::make_unique<TonePlayer>(1000);
    ASSERT_TRUE(tone->running());
    ASSERT_TRUE(tone->WaitUntilPlaying());
    const std::string path = TestFile("speaker-restart.mkv");
    const Result r = Record(path, "", true, 9,
                            {{2.0,
                              [&] {
                                  tone.reset();  // its player would wait for the server
                                  restart.Stop();
                              }},
                             {4.5, [&] {
                                  EXPECT_TRUE(restart.Start());
                                  tone = std::make_unique<TonePlayer>(1000);
                              }}});
    tone.reset();
    ASSERT_TRUE(r.initOk) << r.log;
    ASSERT_TRUE(r.done) << r.log;
    EXPECT_EQ(Count(r.log, "System sound lost: "), 1u) << r.log;
    EXPECT_EQ(Count(r.log, "System sound back\n"), 1u) << r.log;
    EXPECT_LT(r.stopToDoneSeconds, 5.0);
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << "back before the end";

    // A monitor that has just started can deliver up to a second late on PulseAudio,
    // so the windows leave that much room after each change.
    const Track t = ReadBack(path);
    EXPECT_GT(t.video, 8.5);
    EXPECT_NEAR(t.audio, t.video, kFrame + kPriming);
    EXPECT_GT(t.ToneAt(1000, 1.4, 1.9), 0.1);
    EXPECT_LT(t.RmsAt(3.1, 4.4), 0.01);
    EXPECT_GT(t.ToneAt(1000, 7.0, 8.5), 0.1);
}

// Every line the library hands to the log callback.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void KeepLine(const char* line) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.emplace_back(line);
}

// A source gone at 2 s and not back by the end: the file is whole, with silence from
// there, and the status says so (weaker than complete). The host's log callback
// receives the report, the sound thread's lines with their colon in UTF-8.
TEST(SourceFaults, ASourceStillLostAtTheEndGivesSourceLost) {
    SoundServerDir();
    struct Case {
        const char* name;
        bool microphone;
        const char* lostLine;
        const char* threadLine;  // a line of the source's thread, with its full-width colon
    } const cases[] = {
        {"Microphone", true, "Microphone lost: ", nullptr},
        {"SystemSound", false, "System sound lost: ", "SpkSound Record Thread\xEF\xBC\x9AStop record speaker sound."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTestMicrophones mics;
        ASSERT_TRUE(mics.loaded());
        ServerRestart restart(&mics);
        std::unique_ptr<TonePlayer> tone;
        if (!c.microphone) tone = std::make_unique<TonePlayer>(1000);
        const std::string path = TestFile(std::string(c.name) + "-lost.mkv");
        {
            std::lock_guard<std::mutex> lock(gLinesMutex);
            gLines.clear();
        }
        SetLogCallback(KeepLine);
        const Result r = Record(path, c.microphone ? kTimedMicrophone : "", !c.microphone, 5,
                                {{2.0, [&] {
                                      tone.reset();
                                      restart.Stop();
                                  }}});
        SetLogCallback(nullptr);
        EXPECT_TRUE(restart.Start());
        ASSERT_TRUE(r.initOk && r.done);
        EXPECT_EQ(r.log, "") << "the callback took every message";
        EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_SOURCE_LOST);
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(gLinesMutex);
            lines = gLines;
        }
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        EXPECT_EQ(Count(all, c.lostLine), 1u) << all;
        if (c.threadLine) {
            EXPECT_NE(all.find(std::string(c.threadLine) + "\n"), std::string::npos) << all;
        }
        EXPECT_NE(all.find("All done!\n"), std::string::npos) << all;

        const Track t = ReadBack(path);
        EXPECT_GT(t.video, 4.5);
        EXPECT_NEAR(t.audio, t.video, kFrame + kPriming);
        EXPECT_LT(t.RmsAt(3.0, 4.5), 0.01);
    }
}

// A microphone whose clock runs 1 % fast gives 1 % more sound than time passes
// (120 ms over 12 s); kept to the recording's clock the track ends with the picture,
// and the tone is whole to the end (corrected by resampling, not by cuts).
TEST(SourceClock, AMicrophoneOnePercentFastEndsWithThePicture) {
    SoundServerDir();
    ScopedTestMicrophones mics;
    ASSERT_TRUE(mics.loaded());
    PipeFeeder feeder(1.01, 440);
    ASSERT_TRUE(feeder.running());
    const std::string path = TestFile("fast-mic.mkv");
    const Result r = Record(path, kPipeMicrophone, false, 12);
    ASSERT_TRUE(r.initOk) << r.log;
    ASSERT_TRUE(r.done) << r.log;
    EXPECT_EQ(Count(r.log, "Microphone lost"), 0u) << r.log;

    const Track t = ReadBack(path);
    EXPECT_GT(t.video, 11.5);
    EXPECT_NEAR(t.audio, t.video, kFrame + kPriming);
    for (double from = 1; from + 1 <= t.video; from += 2) EXPECT_GT(t.ToneAt(440, from, from + 1), 0.2) << from;
}

// Mixed: the fast microphone and the system sound. The sources are kept to the same
// clock, so neither queue grows and the mixed track ends with the picture, both
// tones in it to the end.
TEST(SourceClock, MixedWithAFastMicrophoneEndsWithThePicture) {
    SoundServerDir();
    ScopedTestMicrophones mics;
    ASSERT_TRUE(mics.loaded());
    PipeFeeder feeder(1.01, 440);
    TonePlayer tone(1000);
    ASSERT_TRUE(feeder.running() && tone.running());
    ASSERT_TRUE(tone.WaitUntilPlaying());
    const std::string path = TestFile("fast-mixed.mkv");
    const Result r = Record(path, kPipeMicrophone, true, 12);
    ASSERT_TRUE(r.initOk) << r.log;
    ASSERT_TRUE(r.done) << r.log;

    const Track t = ReadBack(path);
    EXPECT_GT(t.video, 11.5);
    EXPECT_NEAR(t.audio, t.video, kFrame + kPriming);
    // The system sound from 2 s on: a monitor that has just started can deliver up to
    // a second late on PulseAudio.
    for (double from = 2; from + 1 <= t.video; from += 3) {
        EXPECT_GT(t.ToneAt(440, from, from + 1), 0.05) << from;
        EXPECT_GT(t.ToneAt(1000, from, from + 1), 0.05) << from;
    }
}

// sorvane-record says when a source was lost and exits with its own status.
TEST(SourceFaults, RecordToolReportsALostMicrophoneWithItsOwnStatus) {
    SoundServerDir();
    ScopedTestMicrophones mics;
    ASSERT_TRUE(mics.loaded());
    ServerRestart restart(&mics);
    const std::string path = TestFile("tool-mic-lost.mkv");
    const std::string command = std::string(SORVANE_RECORD_TOOL) + " --mic " + kTimedMicrophone +
                                " --seconds 4 --size 640x480 '" + path + "' >'" + path + ".out' 2>'" + path + ".err'";
    std::thread tool([&] { EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 5); });
    std::this_thread::sleep_for(1500ms);
    restart.Stop();
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(restart.Start());
    tool.join();
    const std::string err = ReadText(path + ".err");
    EXPECT_NE(err.find("sorvane-record: the microphone was lost during the recording"), std::string::npos) << err;
    // The library's own output still reaches standard output, the report included.
    EXPECT_NE(ReadText(path + ".out").find("Microphone lost: "), std::string::npos);
}
