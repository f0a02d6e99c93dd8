// The recorder record and the exports that work on it
// directly: construction values, the end-of-recording reset, ReleaseRecorder,
// Stop, IsDone and SetTimeStampCallback. Each test runs in its own process
// (gtest_discover_tests), so each starts from the construction values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "api/recording.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/stdout_capture.h"

using namespace std::chrono_literals;
using sorvane::gRecorder;
using sorvane::RecorderState;

namespace {

// Every pointer the record releases, except the callback (kept at the end).
void ExpectEveryReleasedPointerNull(const RecorderState& r) {
    EXPECT_EQ(r.sound.micInput, nullptr);
    EXPECT_EQ(r.out.output, nullptr);
    EXPECT_EQ(r.out.video.encoder, nullptr);
    EXPECT_EQ(r.out.audio.encoder, nullptr);
    EXPECT_EQ(r.sound.micResampler, nullptr);
    EXPECT_EQ(r.sound.speakerResampler, nullptr);
    EXPECT_EQ(r.sound.mixGraph, nullptr);
    EXPECT_EQ(r.sound.speakerSourceFilter, nullptr);
    EXPECT_EQ(r.sound.micSourceFilter, nullptr);
    EXPECT_EQ(r.sound.mixSinkFilter, nullptr);
    EXPECT_EQ(r.video.latestImage, nullptr);
    EXPECT_EQ(r.video.videoQueue.fifo, nullptr);
    EXPECT_EQ(r.sound.micQueue.fifo, nullptr);
    EXPECT_EQ(r.sound.speakerQueue.fifo, nullptr);
    EXPECT_EQ(r.sound.mixQueue.fifo, nullptr);
    EXPECT_EQ(r.sound.audioClient, nullptr);
    EXPECT_EQ(r.sound.captureClient, nullptr);
    EXPECT_EQ(r.sound.renderDevice, nullptr);
    EXPECT_EQ(r.sound.deviceEnumerator, nullptr);
    EXPECT_EQ(r.sound.samplesReadyEvent.load(), nullptr);
    EXPECT_EQ(r.sound.mixFormat, nullptr);
}

void ExpectEveryPointerNull(const RecorderState& r) {
    EXPECT_EQ(r.out.timeStampCallback.load(), nullptr);
    ExpectEveryReleasedPointerNull(r);
}

// Fills the record with what a Init of 1366 x 768 RGBA would leave, plus the four
// queues' FIFOs, an audio encoder and an output context.
void PrepareObjects() {
    ASSERT_TRUE(sorvane_test::CaptureStdout([] {
                    ASSERT_TRUE(sorvane::ApplyInitParameters("out.mkv", 1366, 768, 4, 0, 30, "", false));
                }) == "");
    RecorderState& r = gRecorder;
    r.video.videoQueue.fifo = av_fifo_alloc2(30, sizeof(AVFrame*), 0);
    ASSERT_NE(r.video.videoQueue.fifo, nullptr);
    for (sorvane::AudioQueue* q : {&r.sound.micQueue, &r.sound.speakerQueue, &r.sound.mixQueue}) {
        q->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024 * 30);
        ASSERT_NE(q->fifo, nullptr);
    }
    r.out.audio.encoder = avcodec_alloc_context3(nullptr);
    ASSERT_NE(r.out.audio.encoder, nullptr);
    ASSERT_GE(avformat_alloc_output_context2(&r.out.output, nullptr, "matroska", nullptr), 0);
    ASSERT_NE(r.out.output, nullptr);
}

// Sets every field that the end-of-recording reset writes to a value it does not
// leave, and every kept field to a recognisable value.
void Dirty(RecorderState& r) {
    r.sound.micName = "kept mic";
    r.out.outputPath = "kept.mp4";
    r.video.outWidth = 1280;
    r.video.outHeight = 720;
    r.video.srcWidth = 1366;
    r.video.srcHeight = 768;
    r.video.fps = 25;
    r.video.flip = sorvane::FlipRotate180;
    r.sound.recordSpeaker = true;
    r.video.bytesPerPixel = 4;
    r.video.cropX = 43;
    r.video.cropY = 24;
    r.sound.audioFrameSamples = 0;
    r.sound.mixFrameSamples = 7;
    r.out.video.streamIndex = 0;
    r.out.audio.streamIndex = 1;
    r.sound.micStreamIndex = 2;
    r.out.video.nextPts = 2147483647;
    r.out.video.finished = true;
    r.out.audio.nextPts = 12345;
    r.life.started = true;
    r.video.imagePending = true;
    r.life.stopRequested = true;
    r.sound.probeMicrophone = false;
    r.sound.speakerStarted = true;
    r.life.mode = sorvane::RecordMode::SpeakerOnly;
    r.out.silencePrimed = true;
    r.sound.speakerStartClock = 4242;
    r.video.latestImageBytes = 1366 * 768 * 4;
}

// A test that fakes a running recording takes it back afterwards: the record's
// destructor at exit would otherwise wait for a recording that has no threads.
class Record : public ::testing::Test {
protected:
    void TearDown() override {
        gRecorder.life.started = false;
        gRecorder.sound.samplesReadyEvent = nullptr;
    }
};

void TestCallback(int32_t, int64_t) {}
void OtherCallback(int32_t, int64_t) {}

}  // namespace

// ---- construction ----

TEST_F(Record, ConstructionValues) {
    const RecorderState& r = gRecorder;
    ExpectEveryPointerNull(r);
    EXPECT_EQ(r.sound.micName, "");
    EXPECT_EQ(r.out.outputPath, "");
    EXPECT_EQ(r.video.outWidth, 0);
    EXPECT_EQ(r.video.outHeight, 0);
    EXPECT_EQ(r.video.srcWidth, 0);
    EXPECT_EQ(r.video.srcHeight, 0);
    EXPECT_EQ(r.video.fps, 0);
    EXPECT_EQ(r.video.flip, 0u);
    EXPECT_FALSE(r.sound.recordSpeaker);
    EXPECT_EQ(r.video.bytesPerPixel, 0);
    EXPECT_EQ(r.video.cropX, 0);
    EXPECT_EQ(r.video.cropY, 0);
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_EQ(r.sound.mixFrameSamples, 1024);
    EXPECT_EQ(r.out.video.streamIndex, -1);
    EXPECT_EQ(r.out.audio.streamIndex, -1);
    EXPECT_EQ(r.sound.micStreamIndex, -1);
    EXPECT_EQ(r.out.video.nextPts, 0);
    EXPECT_EQ(r.out.audio.nextPts, 0);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.video.imagePending);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.life.done) << "no recording prepared: nothing to wait for";
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.sound.speakerStarted);
    EXPECT_EQ(r.life.mode, sorvane::RecordMode::None);
    EXPECT_FALSE(r.out.silencePrimed);
    EXPECT_EQ(r.sound.speakerStartClock.load(), 0);
    EXPECT_EQ(r.video.latestImageBytes, 0);
    EXPECT_TRUE(IsDone());
}

TEST_F(Record, ConstructionRegistersTheInputDevices) {
    // avdevice_register_all ran at load: the platform's capture input is findable.
    EXPECT_NE(av_find_input_format("pulse"), nullptr);
}

TEST_F(Record, TheLoopbackEventStartsUnset) { EXPECT_FALSE(gRecorder.sound.loopbackEvent.WaitFor(0ms)); }

// ---- end of recording ----

TEST_F(Record, ResetAfterRecordingWritesTheEndOfRecordingValues) {
    RecorderState& r = gRecorder;
    Dirty(r);
    r.out.timeStampCallback = &TestCallback;
    r.ResetAfterRecording();
    // Written by the reset.
    EXPECT_EQ(r.video.outWidth, 0);
    EXPECT_EQ(r.video.outHeight, 0);
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_EQ(r.sound.mixFrameSamples, 1024);
    EXPECT_EQ(r.out.video.streamIndex, -1);
    EXPECT_EQ(r.out.audio.streamIndex, -1);
    EXPECT_EQ(r.sound.micStreamIndex, -1);
    EXPECT_EQ(r.out.video.nextPts, 0);
    EXPECT_EQ(r.out.audio.nextPts, 0);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.video.imagePending);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.sound.speakerStarted);
    EXPECT_EQ(r.life.mode, sorvane::RecordMode::None);
    EXPECT_FALSE(r.out.video.finished);
    EXPECT_FALSE(r.out.silencePrimed);
    // Kept.
    EXPECT_EQ(r.out.timeStampCallback.load(), &TestCallback);
    EXPECT_EQ(r.sound.micName, "kept mic");
    EXPECT_EQ(r.out.outputPath, "kept.mp4");
    EXPECT_EQ(r.video.srcWidth, 1366);
    EXPECT_EQ(r.video.srcHeight, 768);
    EXPECT_EQ(r.video.fps, 25);
    EXPECT_EQ(r.video.flip, 3u);
    EXPECT_TRUE(r.sound.recordSpeaker);
    EXPECT_EQ(r.video.bytesPerPixel, 4);
    EXPECT_EQ(r.video.cropX, 43);
    EXPECT_EQ(r.video.cropY, 24);
    EXPECT_EQ(r.sound.speakerStartClock.load(), 4242);
    EXPECT_EQ(r.video.latestImageBytes, 1366 * 768 * 4);
}

TEST_F(Record, EndRecordingReleasesResetsPrintsAndSetsDone) {
    PrepareObjects();
    RecorderState& r = gRecorder;
    Dirty(r);
    r.life.done = false;
    const std::string log = sorvane_test::CaptureStdout([&] { r.EndRecording(); });
    EXPECT_EQ(log, "All done!\n");
    ExpectEveryReleasedPointerNull(r);
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.life.done);
    EXPECT_TRUE(IsDone());
}

// ---- ReleaseRecorder ----

TEST_F(Record, ReleaseRecorderFreesEverythingAndNullsThePointers) {
    PrepareObjects();
    gRecorder.sound.samplesReadyEvent = &gRecorder.sound.loopbackEvent;
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
}

TEST_F(Record, ReleaseRecorderTwiceFreesNothingTheSecondTime) {
    PrepareObjects();
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
    // A double free here aborts in glibc, valgrind or AddressSanitizer.
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
}

TEST_F(Record, ReleaseRecorderOnTheConstructionValuesIsHarmless) {
    gRecorder.ReleaseRecorder();
    gRecorder.ReleaseRecorder();
    ExpectEveryPointerNull(gRecorder);
}

TEST_F(Record, ReleaseRecorderKeepsTheCallback) {
    SetTimeStampCallback(&TestCallback);
    PrepareObjects();
    gRecorder.ReleaseRecorder();
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), &TestCallback);
}

// ---- Stop ----

namespace {

// Puts the record into "Recording" without any thread: started by hand, queues'
// FIFOs null, sizes as Init would leave them.
void FakeRecording() {
    RecorderState& r = gRecorder;
    r.sound.audioFrameSamples = 1024;
    r.life.done = false;  // as Init left it
    r.life.started = true;
    r.life.stopRequested = false;
    r.sound.speakerStarted = false;
}

// Waits under the queue's mutex on its dataCond until Stop has been requested, the
// way a consumer waits for "a whole unit, closed, or Stop"; returns whether the
// waiter came back within a generous bound.
template <class Queue>
bool StopWakesWaiterOn(Queue& queue) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(queue.mutex);
        waiting = true;
        queue.dataCond.wait(lock, [&] { return gRecorder.life.stopRequested.load(); });
        returned = true;
    });
    // Once the waiter has set `waiting` and we can take the mutex, it is inside wait().
    while (!waiting) std::this_thread::yield();
    { std::lock_guard<std::mutex> lock(queue.mutex); }
    Stop();
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    const bool woke = returned;
    if (!woke) {
        // Release the waiter so the test can end and report.
        std::lock_guard<std::mutex> lock(queue.mutex);
        gRecorder.life.stopRequested = true;
        queue.dataCond.notify_all();
    }
    waiter.join();
    return woke;
}

}  // namespace

TEST_F(Record, StopDuringARecordingWritesTheStopValues) {
    FakeRecording();
    RecorderState& r = gRecorder;
    const std::string log = sorvane_test::CaptureStdout([] { Stop(); });
    EXPECT_EQ(log, "");
    // The sizes keep their values: a consumer that reads them again after its wait
    // must not find 0 (a zero block gave a frame pts 0 and a zero frame a stale picture).
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.life.stopRequested);
    // Waiters for the loopback's first sound look at stopRequested too.
    EXPECT_FALSE(r.sound.speakerStarted) << "Stop does not pretend the loopback started";
    EXPECT_EQ(r.sound.mixFrameSamples, 1024) << "Stop leaves mixFrameSamples alone";
    EXPECT_TRUE(r.life.started) << "Stop does not end the recording itself";
    EXPECT_FALSE(r.life.done);
    EXPECT_FALSE(IsDone());
}

TEST_F(Record, StopSetsTheSamplesReadyEvent) {
    FakeRecording();
    gRecorder.sound.samplesReadyEvent = &gRecorder.sound.loopbackEvent;
    Stop();
    EXPECT_TRUE(gRecorder.sound.loopbackEvent.WaitFor(1s));
}

TEST_F(Record, StopWithoutASamplesReadyEventIsFine) {
    FakeRecording();
    ASSERT_EQ(gRecorder.sound.samplesReadyEvent.load(), nullptr);
    Stop();
    EXPECT_TRUE(gRecorder.life.stopRequested);
    EXPECT_FALSE(gRecorder.sound.loopbackEvent.WaitFor(0ms)) << "no event was pointed at";
}

namespace {

struct QueueCase {
    const char* name;
    bool (*stopWakesAWaiter)();  // StopWakesWaiterOn that queue of gRecorder
};

std::ostream& operator<<(std::ostream& os, const QueueCase& c) { return os << c.name; }

// Every queue a thread of the recording waits on.
const QueueCase kQueues[] = {
    {"Video", [] { return StopWakesWaiterOn(gRecorder.video.videoQueue); }},
    {"Mic", [] { return StopWakesWaiterOn(gRecorder.sound.micQueue); }},
    {"Speaker", [] { return StopWakesWaiterOn(gRecorder.sound.speakerQueue); }},
    {"Mix", [] { return StopWakesWaiterOn(gRecorder.sound.mixQueue); }},
};

class RecordStop : public Record, public ::testing::WithParamInterface<QueueCase> {};

}  // namespace

TEST_P(RecordStop, WakesAWaiterOnTheQueue) {
    FakeRecording();
    EXPECT_TRUE(GetParam().stopWakesAWaiter());
}

INSTANTIATE_TEST_SUITE_P(Queues, RecordStop, ::testing::ValuesIn(kQueues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, StopTwiceRepeatsTheSameWrites) {
    FakeRecording();
    RecorderState& r = gRecorder;
    r.sound.samplesReadyEvent = &r.sound.loopbackEvent;
    Stop();
    EXPECT_TRUE(r.sound.loopbackEvent.WaitFor(1s));
    Stop();
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.life.stopRequested);
    EXPECT_TRUE(r.sound.loopbackEvent.WaitFor(1s)) << "the second Stop sets the event again";
    // And it wakes a waiter again.
    EXPECT_TRUE(StopWakesWaiterOn(r.sound.micQueue));
}

TEST_F(Record, StopWhenNothingWasPreparedChangesNothing) {
    RecorderState& r = gRecorder;
    r.sound.samplesReadyEvent = &r.sound.loopbackEvent;
    ASSERT_FALSE(r.life.started);
    ASSERT_FALSE(r.life.prepared);
    const std::string log = sorvane_test::CaptureStdout([] { Stop(); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(r.sound.audioFrameSamples.load(), 1024);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_FALSE(r.sound.speakerStarted);
    EXPECT_TRUE(r.life.done) << "nothing prepared: a host's Stop(); while (!IsDone()) ends at once";
    EXPECT_TRUE(IsDone());
    EXPECT_FALSE(r.sound.loopbackEvent.WaitFor(0ms));
    EXPECT_EQ(r.sound.samplesReadyEvent.load(), &r.sound.loopbackEvent);
}

// ---- IsDone and SetTimeStampCallback ----

TEST_F(Record, IsDoneReportsDone) {
    EXPECT_TRUE(IsDone()) << "after load";
    gRecorder.life.done = false;
    EXPECT_FALSE(IsDone());
    gRecorder.life.done = true;
    EXPECT_TRUE(IsDone());
}

TEST_F(Record, SetTimeStampCallbackStoresAndReplacesThePointer) {
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), &TestCallback);
    SetTimeStampCallback(&OtherCallback);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), &OtherCallback);
    SetTimeStampCallback(nullptr);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), nullptr);
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), &TestCallback);
}

TEST_F(Record, SetTimeStampCallbackDuringARecording) {
    FakeRecording();
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), &TestCallback);
    SetTimeStampCallback(nullptr);
    EXPECT_EQ(gRecorder.out.timeStampCallback.load(), nullptr);
}
