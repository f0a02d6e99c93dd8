// The loopback capture thread against a scripted audio client: what each kind of
// packet turns into in speakerQueue, and how Stop ends the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/speaker_capture.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "platform/loopback.h"
#include "support/stdout_capture.h"

using namespace sorvane;
using namespace std::chrono_literals;
using sorvane_test::StdoutCapture;

namespace {

struct ScriptedPacket {
    uint32_t frames;
    uint32_t flags;
    float value;  // every sample of the packet
};

// Hands out queued packets, one per GetBuffer; counts the calls.
class ScriptedCapture final : public AudioCaptureClient {
public:
    void Push(ScriptedPacket p) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(p);
    }
    HResult GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        cond_.notify_all();
        if (failing) {
            *frames = 0;
            *flags = 0;
            *data = nullptr;
            return kErrDeviceInvalidated;
        }
        if (packets_.empty()) {
            *frames = 0;
            *flags = 0;
            *data = nullptr;
            return kOk;
        }
        const ScriptedPacket p = packets_.front();
        packets_.pop_front();
        current_.assign(static_cast<size_t>(p.frames) * 2, p.value);
        handedFrames += p.frames;
        *frames = p.frames;
        *flags = p.flags;
        *data = reinterpret_cast<uint8_t*>(current_.data());
        return kOk;
    }
    HResult ReleaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.push_back(frames);
        return kOk;
    }
    // Waits until GetBuffer has been called n times in all.
    bool WaitForCalls(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, 5s, [&] { return calls_ >= n; });
    }
    std::vector<uint32_t> released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

    std::atomic<int64_t> handedFrames{0};
    std::atomic<bool> failing{false};  // the stream went away

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<ScriptedPacket> packets_;
    std::vector<float> current_;
    std::vector<uint32_t> released_;
    int calls_ = 0;
};

class ScriptedClient final : public AudioClient {
public:
    HResult GetMixFormat(MixFormat**) override { return kOk; }
    HResult Initialize(uint32_t, const MixFormat*) override { return kOk; }
    HResult SetEventHandle(Event*) override { return kOk; }
    HResult GetService(AudioCaptureClient**) override { return kOk; }
    HResult Start() override { return startResult; }
    HResult startResult = kOk;
};

// A recorder prepared for the loopback thread alone: the encoder that fixes the
// format, a 44100 Hz stereo mix format (no rate change, so frames map 1:1), the
// resampler, the queue and the scripted client.
class SpeakerCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecorderState& r = gRecorder;
        gRecorder.out.audio.encoder = OpenAudioEncoder();
        ASSERT_TRUE(gRecorder.out.audio.encoder);
        r.sound.mixFormat = new MixFormat{3, 2, 44100, 32};
        r.sound.speakerResampler = CreateSpeakerResampler(*r.sound.mixFormat, *r.out.audio.encoder);
        ASSERT_NE(r.sound.speakerResampler, nullptr);
        ASSERT_GE(swr_init(r.sound.speakerResampler), 0);
        r.sound.speakerQueue.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024);
        r.sound.speakerQueue.closed = false;
        r.sound.samplesReadyEvent = &r.sound.loopbackEvent;
        client = new ScriptedClient();
        capture = new ScriptedCapture();
        r.sound.audioClient = client;
        r.sound.captureClient = capture;
        r.sound.recordSpeaker = true;
        r.life.started = true;
    }
    void TearDown() override {
        if (thread.joinable()) {
            ::Stop();
            thread.join();
        }
        gRecorder.ReleaseRecorder();
        gRecorder.ResetAfterRecording();
    }

    // The recording's clock in these tests: the sound handed out so far (rounded up,
    // so it never reads a sample short), unless a test sets it.
    int64_t Now() const {
        if (clockUs >= 0) return clockUs;
        return (capture->handedFrames * 1000000 + 44099) / 44100;
    }
    void StartThread() {
        thread = std::thread([this] { RunSpeakerCapture(gRecorder.sound, gRecorder.life, *gRecorder.out.audio.encoder, [this] { return Now(); }); });
    }
    // One event with one packet behind it; waits until the thread has fetched it.
    void Deliver(ScriptedPacket p) {
        capture->Push(p);
        gRecorder.sound.loopbackEvent.Set();
        ASSERT_TRUE(capture->WaitForCalls(++fetched));
    }
    // Waits until speakerQueue holds at least n samples.
    bool WaitForQueued(int n) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> lock(gRecorder.sound.speakerQueue.mutex);
                if (av_audio_fifo_size(gRecorder.sound.speakerQueue.fifo) >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void Signal() {
        gRecorder.sound.loopbackEvent.Set();
        ASSERT_TRUE(capture->WaitForCalls(++fetched));
    }
    std::vector<float> Drain() {
        // The write follows the fetch; give it a moment under the queue's own lock.
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(gRecorder.sound.speakerQueue.mutex);
        const int n = av_audio_fifo_size(gRecorder.sound.speakerQueue.fifo);
        std::vector<float> left(n), right(n);
        void* planes[2] = {left.data(), right.data()};
        av_audio_fifo_read(gRecorder.sound.speakerQueue.fifo, planes, n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(left[i], right[i]);
        return left;
    }

    ScriptedClient* client = nullptr;
    ScriptedCapture* capture = nullptr;
    std::thread thread;
    int fetched = 0;
    std::atomic<int64_t> clockUs{-1};
};

}  // namespace

TEST_F(SpeakerCaptureTest, EachPacketConvertsItsOwnFrames) {
    StdoutCapture log;
    StartThread();
    gRecorder.sound.loopbackEvent.Set();  // the start signal fetches nothing
    for (int i = 0; i < 500 && !gRecorder.sound.speakerStarted; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gRecorder.sound.speakerStarted);
    struct Case {
        ScriptedPacket packet;
        size_t expectFrames;
        float expectValue;
    } const cases[] = {
        {{441, 0, 0.5f}, 441, 0.5f},                   // 10 ms at 44.1 kHz, not a 480-frame block
        {{441, kBufferFlagSilent, 0.9f}, 441, 0.0f},   // flagged silent: silence, data unread
        {{0, 0, 0.7f}, 0, 0.0f},                       // an event without frames adds nothing
        {{1000, 0, 0.25f}, 1000, 0.25f},               // larger than the first block: it grows
        {{7, 0, -0.125f}, 7, -0.125f},                 // an odd small packet
    };
    for (const Case& c : cases) {
        if (c.packet.frames == 0)
            Signal();
        else
            Deliver(c.packet);
        const std::vector<float> got = Drain();
        ASSERT_EQ(got.size(), c.expectFrames) << c.packet.frames << " frames";
        for (float v : got) ASSERT_FLOAT_EQ(v, c.expectValue);
    }
    ::Stop();
    thread.join();
    for (uint32_t released : capture->released()) EXPECT_LE(released, 1000u);
    EXPECT_NE(log.Finish().find("SpkSound Record Thread\xA3\xBA" "Stop record speaker sound.\n"), std::string::npos);
}

TEST_F(SpeakerCaptureTest, StopEndsTheThreadWhenNothingEverComes) {
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(gRecorder.sound.speakerStarted);
    ::Stop();
    thread.join();
    EXPECT_EQ(log.Finish(),
              "wait for single to start record speaker\n"
              "start record speaker\n"
              "SpkSound Record Thread\xA3\xBA" "Stop record speaker sound.\n");
    EXPECT_EQ(av_audio_fifo_size(gRecorder.sound.speakerQueue.fifo), 0);
}

TEST_F(SpeakerCaptureTest, NotRecordingTheSpeakerEndsAtOnceSilently) {
    gRecorder.sound.recordSpeaker = false;
    const std::string log = sorvane_test::CaptureStdout([] { SpeakerCapture(gRecorder.sound, gRecorder.life, *gRecorder.out.audio.encoder); });
    EXPECT_EQ(log, "");
}

// A stream that cannot start is reported with its code; the thread goes on with
// silence in its place (and tries to open the default output again) until Stop.
TEST_F(SpeakerCaptureTest, AStreamThatCannotStartIsReportedAndReplacedBySilence) {
    client->startResult = kErrFail;
    clockUs = 0;
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(100ms);
    clockUs = 300000;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(gRecorder.sound.speakerStarted);
    ::Stop();
    thread.join();
    const std::string out = log.Finish();
    EXPECT_EQ(out.rfind("Unable to get new capture client: 80004005.\n", 0), 0u) << out;
    EXPECT_EQ(out.find("System sound back"), std::string::npos) << out;
    EXPECT_TRUE(gRecorder.sound.speakerQueue.closed);
    const std::vector<float> got = Drain();
    EXPECT_NEAR(static_cast<double>(got.size()), 300.0 * 441 / 10, 44.0);  // to Stop's moment, within 1 ms
    for (float v : got) ASSERT_EQ(v, 0.0f);
}

// The stream goes away mid-recording: reported once with its code, then silence in
// real time up to Stop, after the sound that came before.
TEST_F(SpeakerCaptureTest, AStreamThatGoesAwayIsReportedAndReplacedBySilence) {
    StdoutCapture log;
    StartThread();
    gRecorder.sound.loopbackEvent.Set();
    for (int i = 0; i < 500 && !gRecorder.sound.speakerStarted; ++i) std::this_thread::sleep_for(10ms);
    Deliver({441, 0, 0.5f});
    std::this_thread::sleep_for(50ms);
    clockUs = 10000;
    capture->failing = true;
    for (int i = 0; i < 500 && log.Peek().find("System sound lost") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    clockUs = 500000;
    std::this_thread::sleep_for(100ms);
    ::Stop();
    thread.join();
    const std::string out = log.Finish();
    EXPECT_NE(out.find("System sound lost: 88890004\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("System sound lost", out.find("System sound lost") + 1), std::string::npos) << out;
    EXPECT_TRUE(gRecorder.sound.speakerQueue.closed);
    const std::vector<float> got = Drain();
    ASSERT_NEAR(static_cast<double>(got.size()), 22050.0, 44.0);  // to Stop's moment, within 1 ms
    for (size_t i = 0; i < 441; ++i) ASSERT_FLOAT_EQ(got[i], 0.5f);
    for (size_t i = 441; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f);
}

// A stream that announces nothing (loopback while nothing plays, on some systems):
// real time is kept with silence, a little short of now, before and after the first
// event alike.
TEST_F(SpeakerCaptureTest, AStreamThatAnnouncesNothingIsKeptToRealTimeWithSilence) {
    clockUs = 0;
    StdoutCapture log;
    StartThread();
    std::this_thread::sleep_for(50ms);
    clockUs = 1000000;
    ASSERT_TRUE(WaitForQueued(44100 * 9 / 10));
    EXPECT_FALSE(gRecorder.sound.speakerStarted);
    gRecorder.sound.loopbackEvent.Set();  // the first event, then nothing again
    for (int i = 0; i < 500 && !gRecorder.sound.speakerStarted; ++i) std::this_thread::sleep_for(10ms);
    clockUs = 2000000;
    ASSERT_TRUE(WaitForQueued(44100 * 19 / 10));
    ::Stop();
    thread.join();
    log.Finish();
    const std::vector<float> got = Drain();
    // Padded to Stop's moment at the end, never beyond it: less the real time the thread
    // takes to see Stop, which a sanitizer build on a busy machine stretches to a few ms.
    EXPECT_LE(static_cast<double>(got.size()), 88200.0 + 44.0);
    EXPECT_GE(static_cast<double>(got.size()), 88200.0 - 882.0);
    for (float v : got) ASSERT_EQ(v, 0.0f);
}
