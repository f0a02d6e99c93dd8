// The mixing graph and the mixing thread, driven through their queues.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/audio_mux.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "mux/mux_steps.h"
#include "support/stdout_capture.h"

using namespace sorvane;
using namespace std::chrono_literals;
using sorvane_test::CaptureStdout;
using sorvane_test::StdoutCapture;

namespace {

constexpr int kBlock = 1024;

void PushBlock(AudioQueue& q, float value, int samples = kBlock) {
    std::vector<float> left(samples, value), right(samples, value);
    void* planes[2] = {left.data(), right.data()};
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        ASSERT_EQ(av_audio_fifo_write(q.fifo, planes, samples), samples);
    }
    q.dataCond.notify_one();
}

std::vector<float> TakeAll(AudioQueue& q) {
    std::lock_guard<std::mutex> lock(q.mutex);
    const int n = av_audio_fifo_size(q.fifo);
    std::vector<float> left(n), right(n);
    void* planes[2] = {left.data(), right.data()};
    av_audio_fifo_read(q.fifo, planes, n);
    return left;
}

// Samples in the queue, read under its lock.
int QueuedSamples(AudioQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.fifo ? av_audio_fifo_size(queue.fifo) : 0;
}

// Waits until the queue holds at least n samples.
bool WaitForSamples(AudioQueue& q, int n) {
    for (int i = 0; i < 300; ++i) {
        if (QueuedSamples(q) >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class AudioMuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecorderState& r = gRecorder;
        gRecorder.out.audio.encoder = OpenAudioEncoder();
        ASSERT_TRUE(gRecorder.out.audio.encoder);
        setupLog = CaptureStdout([&] { built = InitMixFilter(gRecorder.sound, *gRecorder.out.audio.encoder); });
        ASSERT_TRUE(built) << setupLog;
        for (AudioQueue* q : {&r.sound.micQueue, &r.sound.speakerQueue, &r.sound.mixQueue}) {
            q->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, kBlock);
            q->closed = false;  // as Init creates them
        }
    }
    void TearDown() override {
        if (mixer.joinable()) {
            gRecorder.sound.micQueue.Close();
            gRecorder.sound.speakerQueue.Close();
            mixer.join();
        }
        gRecorder.ReleaseRecorder();
        gRecorder.ResetAfterRecording();
    }
    void StartMixer() { mixer = std::thread([] { AudioMux(gRecorder.sound, gRecorder.life, *gRecorder.out.audio.encoder); }); }
    // Both producers end their streams, as the capture threads do after Stop.
    std::string StopMixer() {
        StdoutCapture capture;
        gRecorder.life.stopRequested = true;
        gRecorder.sound.micQueue.Close();
        gRecorder.sound.speakerQueue.Close();
        mixer.join();
        return capture.Finish();
    }

    bool built = false;
    std::string setupLog;
    std::thread mixer;
};

}  // namespace

TEST_F(AudioMuxTest, SetUpPrintsTwoIdenticalArgumentStrings) {
    const std::string args =
        "time_base=1/10000000:sample_rate=44100:sample_fmt=fltp:channel_layout=0x3";
    EXPECT_EQ(setupLog, "filter mic: " + args + "\nfilter spk: " + args + "\n");
}

TEST_F(AudioMuxTest, MicrophonePassesThroughUnmixedUntilTheLoopbackStarts) {
    RecorderState& r = gRecorder;
    r.sound.speakerStarted = false;
    StartMixer();
    PushBlock(r.sound.micQueue, 0.5f);
    PushBlock(r.sound.micQueue, -0.25f);
    PushBlock(r.sound.micQueue, 0.1f, kBlock - 1);  // one sample short: never read
    ASSERT_TRUE(WaitForSamples(r.sound.mixQueue, 2 * kBlock));
    std::this_thread::sleep_for(50ms);
    const std::vector<float> out = TakeAll(r.sound.mixQueue);
    ASSERT_EQ(out.size(), static_cast<size_t>(2 * kBlock));
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(out[i], 0.5f);
    for (int i = kBlock; i < 2 * kBlock; ++i) ASSERT_EQ(out[i], -0.25f);
    EXPECT_EQ(QueuedSamples(r.sound.micQueue), kBlock - 1);
    StopMixer();
}

TEST_F(AudioMuxTest, OnceTheLoopbackStartedOnlyMixedPairsGoOutInQueueOrder) {
    RecorderState& r = gRecorder;
    r.sound.speakerStarted = true;
    StartMixer();
    // Microphone alone: it waits for the loopback instead of passing through.
    PushBlock(r.sound.micQueue, 0.4f);
    PushBlock(r.sound.micQueue, 0.2f);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(QueuedSamples(r.sound.mixQueue), 0);
    EXPECT_EQ(QueuedSamples(r.sound.micQueue), 2 * kBlock);
    // Loopback alone never goes out either; with both, blocks pair in order.
    PushBlock(r.sound.speakerQueue, 0.2f);
    PushBlock(r.sound.speakerQueue, -0.2f);
    ASSERT_TRUE(WaitForSamples(r.sound.mixQueue, 2 * kBlock));
    std::this_thread::sleep_for(50ms);
    const std::vector<float> out = TakeAll(r.sound.mixQueue);
    ASSERT_GE(out.size(), static_cast<size_t>(2 * kBlock));
    // amix weighs its two inputs equally: (0.4 + 0.2) / 2, then (0.2 - 0.2) / 2.
    EXPECT_NEAR(out[kBlock / 2], 0.3f, 1e-4);
    EXPECT_NEAR(out[kBlock + kBlock / 2], 0.0f, 1e-4);
    StopMixer();
}

// The end: everything both sources queued before they closed is mixed and reaches
// mixQueue, the longer one against silence, the graph drained, mixQueue closed.
TEST_F(AudioMuxTest, AtTheEndEverythingQueuedIsMixedAndMixQueueCloses) {
    RecorderState& r = gRecorder;
    r.sound.speakerStarted = true;
    PushBlock(r.sound.micQueue, 0.4f);
    PushBlock(r.sound.micQueue, 0.4f);
    PushBlock(r.sound.micQueue, 0.4f, 300);  // a partial block at the end
    PushBlock(r.sound.speakerQueue, 0.2f);
    PushBlock(r.sound.speakerQueue, 0.2f);
    r.life.stopRequested = true;
    r.sound.micQueue.Close();
    r.sound.speakerQueue.Close();
    StdoutCapture capture;
    StartMixer();
    mixer.join();
    EXPECT_EQ(capture.Finish(), "Spkfifo or Afifo is empty!stop audio muxing\n");
    EXPECT_TRUE(r.sound.mixQueue.closed);
    EXPECT_EQ(QueuedSamples(r.sound.micQueue), 0);
    EXPECT_EQ(QueuedSamples(r.sound.speakerQueue), 0);
    const std::vector<float> out = TakeAll(r.sound.mixQueue);
    ASSERT_EQ(out.size(), static_cast<size_t>(2 * kBlock + 300));
    EXPECT_NEAR(out[kBlock / 2], 0.3f, 1e-4);
    EXPECT_NEAR(out[kBlock + kBlock / 2], 0.3f, 1e-4);
    // The microphone's last samples against the loopback's silence.
    EXPECT_NEAR(out[2 * kBlock + 150], 0.2f, 1e-4);
}

// Blocks that are there are all mixed at once, not one per pass: 200 pairs (4.6 s
// of sound) go through well inside their own duration.
TEST_F(AudioMuxTest, EveryAvailableBlockIsMixedWithoutPacing) {
    RecorderState& r = gRecorder;
    r.sound.speakerStarted = true;
    constexpr int kPairs = 200;
    for (int i = 0; i < kPairs; ++i) {
        PushBlock(r.sound.micQueue, 0.1f);
        PushBlock(r.sound.speakerQueue, 0.1f);
    }
    StartMixer();
    EXPECT_TRUE(WaitForSamples(r.sound.mixQueue, (kPairs - 1) * kBlock));
    StopMixer();
}

TEST_F(AudioMuxTest, NeitherSourceDeliveringStillEndsWhenBothClose) {
    gRecorder.sound.speakerStarted = false;
    StartMixer();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(StopMixer(), "Spkfifo or Afifo is empty!stop audio muxing\n");
    EXPECT_TRUE(gRecorder.sound.mixQueue.closed);
    EXPECT_EQ(QueuedSamples(gRecorder.sound.mixQueue), 0);
}
