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
#include "audio/sound_source.h"
#include "core/clock.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/stdout_capture.h"

using namespace std::chrono_literals;
using sorvane::gRecorder;
using sorvane::RecorderState;

namespace {

// A sound source that counts what is done to it; it delivers nothing.
class CountingSource final : public sorvane::SoundSource {
public:
    explicit CountingSource(std::atomic<int>* freed = nullptr) : freed_(freed) {}
    ~CountingSource() override {
        if (freed_) ++*freed_;
    }
    const char* Name() const override { return "Counting"; }
    sorvane::SourceSlot StatsSlot() const override { return sorvane::SourceSlot::Microphone; }
    const char* StopMessage() const override { return ""; }
    const char* MixLabel() const override { return "mic"; }
    int64_t TailWaitUs() const override { return 0; }
    Got Read(const sorvane::Timeline&, uint8_t***, int*, std::string*) override { return Got::Nothing; }
    bool Reopen() override { return false; }
    void WaitAWhile() override {}
    SwrContext* Resampler() const override { return nullptr; }
    void Wake() override { ++wakes; }

    std::atomic<int> wakes{0};

private:
    std::atomic<int>* freed_;
};

// Adds a counting source to the record's sound part; the part owns it.
CountingSource& AddSource(std::atomic<int>* freed = nullptr) {
    auto source = std::make_unique<CountingSource>(freed);
    CountingSource& added = *source;
    gRecorder.sound.Add(std::move(source));
    return added;
}

// Every pointer the record releases, except the callback (kept at the end), and the
// sound sources and lanes it frees.
void ExpectEveryReleasedPointerNull(const RecorderState& r) {
    EXPECT_TRUE(r.out.targets.empty());
    EXPECT_EQ(r.out.video.encoder, nullptr);
    EXPECT_EQ(r.out.audio.encoder, nullptr);
    EXPECT_EQ(r.video.latestImage, nullptr);
    EXPECT_EQ(r.video.videoQueue.fifo, nullptr);
    EXPECT_EQ(r.video.videoFramePool, nullptr);
    EXPECT_TRUE(r.sound.sources.empty());
    EXPECT_EQ(r.sound.microphone, nullptr);
    EXPECT_EQ(r.sound.bus.Lanes(), 0);
}

void ExpectEveryPointerNull(const RecorderState& r) {
    EXPECT_EQ(r.out.timeStampCallback.load(), nullptr);
    ExpectEveryReleasedPointerNull(r);
}

// Fills the record with what a Init of 1366 x 768 RGBA would leave, plus the video
// queue's FIFO, two sound sources on a bus of two lanes, an audio encoder and an
// output context.
void PrepareObjects(std::atomic<int>* sourcesFreed = nullptr) {
    ASSERT_TRUE(sorvane_test::CaptureStdout([] {
                    ASSERT_TRUE(sorvane::ApplyInitParameters("out.mkv", 1366, 768, 4, 0, 30, "", false));
                }) == "");
    RecorderState& r = gRecorder;
    r.video.videoQueue.fifo = av_fifo_alloc2(30, sizeof(AVFrame*), 0);
    ASSERT_NE(r.video.videoQueue.fifo, nullptr);
    AddSource(sourcesFreed);
    AddSource(sourcesFreed);
    ASSERT_TRUE(r.sound.bus.Create(2, sorvane::BusFormat{}, 1024 * 30));
    r.out.audio.encoder = avcodec_alloc_context3(nullptr);
    ASSERT_NE(r.out.audio.encoder, nullptr);
    r.out.targets.push_back(std::make_unique<sorvane::OutputTarget>(0, "out.mkv"));
    ASSERT_GE(avformat_alloc_output_context2(&r.out.targets[0]->context, nullptr, "matroska", nullptr), 0);
    ASSERT_NE(r.out.targets[0]->context, nullptr);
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
    r.out.video.streamIndex = 0;
    r.out.audio.streamIndex = 1;
    r.out.video.nextPts = 2147483647;
    r.out.video.finished = true;
    r.out.audio.nextPts = 12345;
    r.life.started = true;
    r.video.imagePending = true;
    r.life.stopRequested = true;
    r.sound.probeMicrophone = false;
    r.out.forceKeyframe = true;
    r.video.latestImageBytes = 1366 * 768 * 4;
}

// A test that fakes a running recording takes it back afterwards: the record's
// destructor at exit would otherwise wait for a recording that has no threads.
class Record : public ::testing::Test {
protected:
    void TearDown() override {
        gRecorder.life.started = false;
        gRecorder.sound.Release();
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
    EXPECT_EQ(r.out.video.streamIndex, -1);
    EXPECT_EQ(r.out.audio.streamIndex, -1);
    EXPECT_EQ(r.out.video.nextPts, 0);
    EXPECT_EQ(r.out.audio.nextPts, 0);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.video.imagePending);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.life.done) << "no recording prepared: nothing to wait for";
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.life.timeline.Begun());
    EXPECT_TRUE(r.out.targets.empty());
    EXPECT_EQ(r.video.latestImageBytes, 0);
    EXPECT_TRUE(IsDone());
}

TEST_F(Record, ConstructionRegistersTheInputDevices) {
    // avdevice_register_all ran at load: the platform's capture input is findable.
    EXPECT_NE(av_find_input_format("pulse"), nullptr);
}

// ---- end of recording ----

TEST_F(Record, ResetAfterRecordingWritesTheEndOfRecordingValues) {
    RecorderState& r = gRecorder;
    Dirty(r);
    r.out.timeStampCallback = &TestCallback;
    r.ResetAfterRecording();
    // Written by the reset.
    EXPECT_EQ(r.video.outWidth, 0);
    EXPECT_EQ(r.video.outHeight, 0);
    EXPECT_EQ(r.out.video.streamIndex, -1);
    EXPECT_EQ(r.out.audio.streamIndex, -1);
    EXPECT_EQ(r.out.video.nextPts, 0);
    EXPECT_EQ(r.out.audio.nextPts, 0);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.video.imagePending);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.out.video.finished);
    EXPECT_FALSE(r.out.audio.finished);
    EXPECT_FALSE(r.out.forceKeyframe);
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
    EXPECT_TRUE(r.sound.probeMicrophone);
    EXPECT_FALSE(r.life.started);
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.life.done);
    EXPECT_TRUE(IsDone());
}

// ---- ReleaseRecorder ----

TEST_F(Record, ReleaseRecorderFreesEverythingAndNullsThePointers) {
    std::atomic<int> freed{0};
    PrepareObjects(&freed);
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
    EXPECT_EQ(freed, 2) << "both sound sources";
}

TEST_F(Record, ReleaseRecorderTwiceFreesNothingTheSecondTime) {
    std::atomic<int> freed{0};
    PrepareObjects(&freed);
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
    // A double free here aborts in glibc, valgrind or AddressSanitizer.
    gRecorder.ReleaseRecorder();
    ExpectEveryReleasedPointerNull(gRecorder);
    EXPECT_EQ(freed, 2);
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

// Puts the record into "Recording" without any thread: started by hand, the picture
// begun a second ago, queues' FIFOs null.
void FakeRecording() {
    RecorderState& r = gRecorder;
    r.life.done = false;  // as Init left it
    r.life.started = true;
    r.life.stopRequested = false;
    r.life.timeline.Begin(sorvane::NowUs() - 1000000);
}

// Runs `wait` on a thread, which returns once it saw Stop, and calls Stop once the
// waiter is inside its wait (its lock was free again after it set `waiting`);
// `release` ends the wait for good if Stop did not. Returns whether the waiter came
// back within a generous bound.
template <class Lock, class Wait, class Release>
bool StopWakesWaiter(Lock& mutex, Wait wait, Release release) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        wait(waiting);
        returned = true;
    });
    while (!waiting) std::this_thread::yield();
    { std::lock_guard<Lock> lock(mutex); }
    Stop();
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    const bool woke = returned;
    if (!woke) release();
    waiter.join();
    return woke;
}

// Waits under the queue's mutex on its dataCond until Stop has been requested, the
// way a consumer waits for "a whole unit, closed, or Stop".
template <class Queue>
bool StopWakesWaiterOn(Queue& queue) {
    return StopWakesWaiter(
        queue.mutex,
        [&](std::atomic<bool>& waiting) {
            std::unique_lock<std::mutex> lock(queue.mutex);
            waiting = true;
            queue.dataCond.wait(lock, [&] { return gRecorder.life.stopRequested.load(); });
        },
        [&] {
            std::lock_guard<std::mutex> lock(queue.mutex);
            gRecorder.life.stopRequested = true;
            queue.dataCond.notify_all();
        });
}

// The mux thread's wait on the bus after a failure: it throws away what the sources
// give until Stop.
bool StopWakesTheBusReader() {
    sorvane::AudioBus& bus = gRecorder.sound.bus;
    if (!bus.Create(2, sorvane::BusFormat{}, 1024)) return false;
    std::mutex entered;  // held by the waiter until it is about to wait on the bus
    return StopWakesWaiter(
        entered,
        [&](std::atomic<bool>& waiting) {
            {
                std::lock_guard<std::mutex> lock(entered);
                waiting = true;
            }
            bus.DiscardUntil(gRecorder.life.stopRequested);
        },
        [&] {
            gRecorder.life.stopRequested = true;
            bus.WakeReaders();
        });
}

}  // namespace

TEST_F(Record, StopDuringARecordingWritesTheStopValues) {
    FakeRecording();
    RecorderState& r = gRecorder;
    const int64_t before = r.life.timeline.ElapsedUs();
    const std::string log = sorvane_test::CaptureStdout([] { Stop(); });
    const int64_t after = r.life.timeline.ElapsedUs();
    EXPECT_EQ(log, "");
    EXPECT_TRUE(r.life.stopRequested);
    // Stop's moment, where both tracks end, is on the recording's timeline.
    EXPECT_GE(r.life.timeline.StopUs(), before);
    EXPECT_LE(r.life.timeline.StopUs(), after);
    EXPECT_TRUE(r.life.started) << "Stop does not end the recording itself";
    EXPECT_FALSE(r.life.done);
    EXPECT_FALSE(IsDone());
}

// A source waiting for its device (a loopback for its event) is woken, so that its
// thread sees Stop at once.
TEST_F(Record, StopWakesEverySoundSource) {
    FakeRecording();
    CountingSource& mic = AddSource();
    CountingSource& speaker = AddSource();
    Stop();
    EXPECT_EQ(mic.wakes, 1);
    EXPECT_EQ(speaker.wakes, 1);
}

TEST_F(Record, StopWithoutSoundSourcesIsFine) {
    FakeRecording();
    ASSERT_TRUE(gRecorder.sound.sources.empty());
    Stop();
    EXPECT_TRUE(gRecorder.life.stopRequested);
}

namespace {

struct WaiterCase {
    const char* name;
    bool (*stopWakesAWaiter)();
};

std::ostream& operator<<(std::ostream& os, const WaiterCase& c) { return os << c.name; }

// Every wait of the mux thread or the sampler that Stop has to end.
const WaiterCase kWaiters[] = {
    {"Video", [] { return StopWakesWaiterOn(gRecorder.video.videoQueue); }},
    {"Bus", [] { return StopWakesTheBusReader(); }},
};

class RecordStop : public Record, public ::testing::WithParamInterface<WaiterCase> {};

}  // namespace

TEST_P(RecordStop, WakesAWaiter) {
    FakeRecording();
    EXPECT_TRUE(GetParam().stopWakesAWaiter());
}

INSTANTIATE_TEST_SUITE_P(Waits, RecordStop, ::testing::ValuesIn(kWaiters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, StopTwiceRepeatsTheSameWrites) {
    FakeRecording();
    RecorderState& r = gRecorder;
    CountingSource& source = AddSource();
    Stop();
    EXPECT_EQ(source.wakes, 1);
    Stop();
    EXPECT_TRUE(r.life.stopRequested);
    EXPECT_EQ(source.wakes, 2) << "the second Stop wakes the sources again";
    // And it wakes a waiter again.
    EXPECT_TRUE(StopWakesWaiterOn(r.video.videoQueue));
}

TEST_F(Record, StopWhenNothingWasPreparedChangesNothing) {
    RecorderState& r = gRecorder;
    CountingSource& source = AddSource();
    ASSERT_FALSE(r.life.started);
    ASSERT_FALSE(r.life.prepared);
    const std::string log = sorvane_test::CaptureStdout([] { Stop(); });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(r.life.stopRequested);
    EXPECT_TRUE(r.life.done) << "nothing prepared: a host's Stop(); while (!IsDone()) ends at once";
    EXPECT_TRUE(IsDone());
    EXPECT_EQ(source.wakes, 0);
    EXPECT_EQ(r.sound.sources.size(), 1u) << "nothing released either";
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
