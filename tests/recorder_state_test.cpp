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
#include "core/recorder_state.h"
#include "sorvane.h"
#include "support/stdout_capture.h"

using namespace std::chrono_literals;
using sorvane::gRecorder;
using sorvane::RecorderState;

namespace {

// Every pointer the record releases, except the callback (kept at the end).
void ExpectEveryReleasedPointerNull(const RecorderState& r) {
    EXPECT_EQ(r.micInput, nullptr);
    EXPECT_EQ(r.output, nullptr);
    EXPECT_EQ(r.videoEncoder, nullptr);
    EXPECT_EQ(r.audioEncoder, nullptr);
    EXPECT_EQ(r.scaler, nullptr);
    EXPECT_EQ(r.micResampler, nullptr);
    EXPECT_EQ(r.speakerResampler, nullptr);
    EXPECT_EQ(r.mixGraph, nullptr);
    EXPECT_EQ(r.speakerSourceFilter, nullptr);
    EXPECT_EQ(r.micSourceFilter, nullptr);
    EXPECT_EQ(r.mixSinkFilter, nullptr);
    EXPECT_EQ(r.srcFrame, nullptr);
    EXPECT_EQ(r.srcFrameBuffer, nullptr);
    EXPECT_EQ(r.yuvFrame, nullptr);
    EXPECT_EQ(r.latestImage, nullptr);
    EXPECT_EQ(r.videoQueue.fifo, nullptr);
    EXPECT_EQ(r.micQueue.fifo, nullptr);
    EXPECT_EQ(r.speakerQueue.fifo, nullptr);
    EXPECT_EQ(r.mixQueue.fifo, nullptr);
    EXPECT_EQ(r.audioClient, nullptr);
    EXPECT_EQ(r.captureClient, nullptr);
    EXPECT_EQ(r.renderDevice, nullptr);
    EXPECT_EQ(r.deviceEnumerator, nullptr);
    EXPECT_EQ(r.samplesReadyEvent.load(), nullptr);
    EXPECT_EQ(r.mixFormat, nullptr);
}

void ExpectEveryPointerNull(const RecorderState& r) {
    EXPECT_EQ(r.timeStampCallback.load(), nullptr);
    ExpectEveryReleasedPointerNull(r);
}

// Fills the record with what a Init of 1366 x 768 RGBA would leave, plus the four
// queues' FIFOs, an audio encoder and an output context.
void PrepareObjects() {
    ASSERT_TRUE(sorvane_test::CaptureStdout([] {
                    ASSERT_TRUE(sorvane::ApplyInitParameters("out.mkv", 1366, 768, 4, 0, 30, "", false));
                }) == "");
    RecorderState& r = gRecorder;
    r.videoQueue.fifo = av_fifo_alloc2(30 * r.videoFrameBytes, 1, 0);
    ASSERT_NE(r.videoQueue.fifo, nullptr);
    for (sorvane::AudioQueue* q : {&r.micQueue, &r.speakerQueue, &r.mixQueue}) {
        q->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024 * 30);
        ASSERT_NE(q->fifo, nullptr);
    }
    r.audioEncoder = avcodec_alloc_context3(nullptr);
    ASSERT_NE(r.audioEncoder, nullptr);
    ASSERT_GE(avformat_alloc_output_context2(&r.output, nullptr, "matroska", nullptr), 0);
    ASSERT_NE(r.output, nullptr);
}

// Sets every field that the end-of-recording reset writes to a value it does not
// leave, and every kept field to a recognisable value.
void Dirty(RecorderState& r) {
    r.micName = "kept mic";
    r.outputPath = "kept.mp4";
    r.outWidth = 1280;
    r.outHeight = 720;
    r.srcWidth = 1366;
    r.srcHeight = 768;
    r.fps = 25;
    r.flip = 3;
    r.recordSpeaker = true;
    r.bytesPerPixel = 4;
    r.cropX = 43;
    r.cropY = 24;
    r.videoFrameBytes = 1382400;
    r.audioFrameSamples = 0;
    r.mixFrameSamples = 7;
    r.videoStreamIndex = 0;
    r.audioStreamIndex = 1;
    r.micStreamIndex = 2;
    r.videoPts = sorvane::kStreamFinished;
    r.audioPts = 12345;
    r.videoDueUs = 99;
    r.videoElapsedUs = 98;
    r.sampledFrames = 97;
    r.started = true;
    r.imagePending = true;
    r.stopRequested = true;
    r.probeMicrophone = false;
    r.speakerStarted = true;
    r.modeSpeakerOnly = true;
    r.modeMicOnly = true;
    r.modeNoAudio = true;
    r.modeMicAndSpeaker = true;
    r.silencePrimed = true;
    r.speakerStartClock = 4242;
    r.latestImageBytes = 1366 * 768 * 4;
}

// A test that fakes a running recording takes it back afterwards: the record's
// destructor at exit would otherwise wait for a recording that has no threads.
class Record : public ::testing::Test {
protected:
    void TearDown() override {
        gRecorder.started = false;
        gRecorder.samplesReadyEvent = nullptr;
    }
};

void TestCallback(int32_t, int64_t) {}
void OtherCallback(int32_t, int64_t) {}

}  // namespace

// ---- construction ----

TEST_F(Record, ConstructionValues) {
    const RecorderState& r = gRecorder;
    ExpectEveryPointerNull(r);
    EXPECT_EQ(r.micName, "");
    EXPECT_EQ(r.outputPath, "");
    EXPECT_EQ(r.outWidth, 0);
    EXPECT_EQ(r.outHeight, 0);
    EXPECT_EQ(r.srcWidth, 0);
    EXPECT_EQ(r.srcHeight, 0);
    EXPECT_EQ(r.fps, 0);
    EXPECT_EQ(r.flip, 0u);
    EXPECT_FALSE(r.recordSpeaker);
    EXPECT_EQ(r.bytesPerPixel, 0);
    EXPECT_EQ(r.cropX, 0);
    EXPECT_EQ(r.cropY, 0);
    EXPECT_EQ(r.videoFrameBytes.load(), 0);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_EQ(r.mixFrameSamples, 1024);
    EXPECT_EQ(r.videoStreamIndex, -1);
    EXPECT_EQ(r.audioStreamIndex, -1);
    EXPECT_EQ(r.micStreamIndex, -1);
    EXPECT_EQ(r.videoPts, 0);
    EXPECT_EQ(r.audioPts, 0);
    EXPECT_EQ(r.videoDueUs, 0);
    EXPECT_EQ(r.videoElapsedUs, 0);
    EXPECT_EQ(r.sampledFrames, 0);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.imagePending);
    EXPECT_FALSE(r.stopRequested);
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(r.probeMicrophone);
    EXPECT_FALSE(r.speakerStarted);
    EXPECT_FALSE(r.modeSpeakerOnly);
    EXPECT_FALSE(r.modeMicOnly);
    EXPECT_FALSE(r.modeNoAudio);
    EXPECT_FALSE(r.modeMicAndSpeaker);
    EXPECT_FALSE(r.silencePrimed);
    EXPECT_EQ(r.speakerStartClock.load(), 0);
    EXPECT_EQ(r.latestImageBytes, 0);
    EXPECT_FALSE(IsDone());
}

TEST_F(Record, ConstructionRegistersTheInputDevices) {
    // avdevice_register_all ran at load: the platform's capture input is findable.
    EXPECT_NE(av_find_input_format("pulse"), nullptr);
}

TEST_F(Record, TheLoopbackEventStartsUnset) { EXPECT_FALSE(gRecorder.loopbackEvent.WaitFor(0ms)); }

// ---- end of recording ----

TEST_F(Record, ResetAfterRecordingWritesTheEndOfRecordingValues) {
    RecorderState& r = gRecorder;
    Dirty(r);
    r.timeStampCallback = &TestCallback;
    r.ResetAfterRecording();
    // Written by the reset.
    EXPECT_EQ(r.outWidth, 0);
    EXPECT_EQ(r.outHeight, 0);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_EQ(r.mixFrameSamples, 1024);
    EXPECT_EQ(r.videoStreamIndex, -1);
    EXPECT_EQ(r.audioStreamIndex, -1);
    EXPECT_EQ(r.micStreamIndex, -1);
    EXPECT_EQ(r.videoPts, 0);
    EXPECT_EQ(r.audioPts, 0);
    EXPECT_EQ(r.videoDueUs, 0);
    EXPECT_EQ(r.videoElapsedUs, 0);
    EXPECT_EQ(r.sampledFrames, 0);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.imagePending);
    EXPECT_FALSE(r.stopRequested);
    EXPECT_TRUE(r.probeMicrophone);
    EXPECT_FALSE(r.speakerStarted);
    EXPECT_FALSE(r.modeSpeakerOnly);
    EXPECT_FALSE(r.modeMicOnly);
    EXPECT_FALSE(r.modeNoAudio);
    EXPECT_FALSE(r.modeMicAndSpeaker);
    EXPECT_FALSE(r.silencePrimed);
    // Kept.
    EXPECT_EQ(r.timeStampCallback.load(), &TestCallback);
    EXPECT_EQ(r.micName, "kept mic");
    EXPECT_EQ(r.outputPath, "kept.mp4");
    EXPECT_EQ(r.srcWidth, 1366);
    EXPECT_EQ(r.srcHeight, 768);
    EXPECT_EQ(r.fps, 25);
    EXPECT_EQ(r.flip, 3u);
    EXPECT_TRUE(r.recordSpeaker);
    EXPECT_EQ(r.bytesPerPixel, 4);
    EXPECT_EQ(r.cropX, 43);
    EXPECT_EQ(r.cropY, 24);
    EXPECT_EQ(r.videoFrameBytes.load(), 1382400);
    EXPECT_EQ(r.speakerStartClock.load(), 4242);
    EXPECT_EQ(r.latestImageBytes, 1366 * 768 * 4);
}

TEST_F(Record, EndRecordingReleasesResetsPrintsAndSetsDone) {
    PrepareObjects();
    RecorderState& r = gRecorder;
    Dirty(r);
    r.done = false;
    const std::string log = sorvane_test::CaptureStdout([&] { r.EndRecording(); });
    EXPECT_EQ(log, "All done!\n");
    ExpectEveryReleasedPointerNull(r);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.probeMicrophone);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.stopRequested);
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(IsDone());
}

// ---- ReleaseRecorder ----

TEST_F(Record, ReleaseRecorderFreesEverythingAndNullsThePointers) {
    PrepareObjects();
    gRecorder.samplesReadyEvent = &gRecorder.loopbackEvent;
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
    EXPECT_EQ(gRecorder.timeStampCallback.load(), &TestCallback);
}

// ---- Stop ----

namespace {

// Puts the record into "Recording" without any thread: started by hand, queues'
// FIFOs null, sizes as Init would leave them.
void FakeRecording() {
    RecorderState& r = gRecorder;
    r.videoFrameBytes = 1382400;
    r.audioFrameSamples = 1024;
    r.started = true;
    r.stopRequested = false;
    r.speakerStarted = false;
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
        queue.dataCond.wait(lock, [&] { return gRecorder.stopRequested.load(); });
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
        gRecorder.stopRequested = true;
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
    EXPECT_EQ(r.videoFrameBytes.load(), 1382400);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.stopRequested);
    EXPECT_TRUE(r.speakerStarted);
    EXPECT_EQ(r.mixFrameSamples, 1024) << "Stop leaves mixFrameSamples alone";
    EXPECT_TRUE(r.started) << "Stop does not end the recording itself";
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(IsDone());
}

TEST_F(Record, StopSetsTheSamplesReadyEvent) {
    FakeRecording();
    gRecorder.samplesReadyEvent = &gRecorder.loopbackEvent;
    Stop();
    EXPECT_TRUE(gRecorder.loopbackEvent.WaitFor(1s));
}

TEST_F(Record, StopWithoutASamplesReadyEventIsFine) {
    FakeRecording();
    ASSERT_EQ(gRecorder.samplesReadyEvent.load(), nullptr);
    Stop();
    EXPECT_TRUE(gRecorder.stopRequested);
    EXPECT_FALSE(gRecorder.loopbackEvent.WaitFor(0ms)) << "no event was pointed at";
}

namespace {

struct QueueCase {
    const char* name;
    bool (*stopWakesAWaiter)();  // StopWakesWaiterOn that queue of gRecorder
};

std::ostream& operator<<(std::ostream& os, const QueueCase& c) { return os << c.name; }

// Every queue a thread of the recording waits on.
const QueueCase kQueues[] = {
    {"Video", [] { return StopWakesWaiterOn(gRecorder.videoQueue); }},
    {"Mic", [] { return StopWakesWaiterOn(gRecorder.micQueue); }},
    {"Speaker", [] { return StopWakesWaiterOn(gRecorder.speakerQueue); }},
    {"Mix", [] { return StopWakesWaiterOn(gRecorder.mixQueue); }},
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
    r.samplesReadyEvent = &r.loopbackEvent;
    Stop();
    EXPECT_TRUE(r.loopbackEvent.WaitFor(1s));
    r.speakerStarted = false;
    Stop();
    EXPECT_EQ(r.videoFrameBytes.load(), 1382400);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_TRUE(r.stopRequested);
    EXPECT_TRUE(r.speakerStarted);
    EXPECT_TRUE(r.loopbackEvent.WaitFor(1s)) << "the second Stop sets the event again";
    // And it wakes a waiter again.
    EXPECT_TRUE(StopWakesWaiterOn(r.micQueue));
}

TEST_F(Record, StopWhenNothingWasPreparedChangesNothing) {
    RecorderState& r = gRecorder;
    r.videoFrameBytes = 1382400;
    r.samplesReadyEvent = &r.loopbackEvent;
    ASSERT_FALSE(r.started);
    ASSERT_FALSE(r.prepared);
    const std::string log = sorvane_test::CaptureStdout([] { Stop(); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(r.videoFrameBytes.load(), 1382400);
    EXPECT_EQ(r.audioFrameSamples.load(), 1024);
    EXPECT_FALSE(r.stopRequested);
    EXPECT_FALSE(r.speakerStarted);
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(IsDone());
    EXPECT_FALSE(r.loopbackEvent.WaitFor(0ms));
    EXPECT_EQ(r.samplesReadyEvent.load(), &r.loopbackEvent);
}

// ---- IsDone and SetTimeStampCallback ----

TEST_F(Record, IsDoneReportsDone) {
    EXPECT_FALSE(IsDone());
    gRecorder.done = true;
    EXPECT_TRUE(IsDone());
    gRecorder.done = false;
    EXPECT_FALSE(IsDone());
}

TEST_F(Record, SetTimeStampCallbackStoresAndReplacesThePointer) {
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), &TestCallback);
    SetTimeStampCallback(&OtherCallback);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), &OtherCallback);
    SetTimeStampCallback(nullptr);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), nullptr);
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), &TestCallback);
}

TEST_F(Record, SetTimeStampCallbackDuringARecording) {
    FakeRecording();
    SetTimeStampCallback(&TestCallback);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), &TestCallback);
    SetTimeStampCallback(nullptr);
    EXPECT_EQ(gRecorder.timeStampCallback.load(), nullptr);
}
