// The video queue between the sampler and the mux thread: frames pass by reference with
// their slot, at most one second of them, a full queue makes the producer wait until
// its deadline, Close ends the stream after what is left, and nothing leaks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "video/video_queue.h"

using namespace sorvane;
using namespace std::chrono_literals;

namespace {

// Gives each test a new queue of small frames, but on the process-wide gRecorder: any other state
// a test changes there outlives it and has to be put back by that test.
class VideoQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        r.video.outWidth = 64;
        r.video.outHeight = 48;
        // The queue holds one second of frames, so 5 fps makes it full after five puts.
        r.video.fps = 5;
        ASSERT_TRUE(CreateVideoFrameQueue(r.video));
    }
    void TearDown() override { FreeVideoFrameQueue(r.video); }

    // A frame whose luma is all `value`.
    AVFrame* Frame(uint8_t value) {
        AVFrame* f = NewVideoFrame(r.video);
        EXPECT_NE(f, nullptr);
        // linesize can be larger than the width of 64, so this fills the row padding too; the
        // chroma planes keep whatever they were allocated with.
        if (f) std::memset(f->data[0], value, static_cast<size_t>(f->linesize[0]) * f->height);
        return f;
    }
    // The deadline is an absolute time, fixed when the argument is evaluated, so it must be built
    // afresh for each put.
    static VideoDeadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

    RecorderState& r = gRecorder;
};

TEST_F(VideoQueueTest, FramesArriveInOrderWithTheirSlotsAndPictures) {
    FramePtr taken(av_frame_alloc());
    ASSERT_TRUE(PrepareVideoTakeFrame(r.video, taken.get()));
    EXPECT_FALSE(VideoFrameQueued(r.video));
    // The gap between 1 and 4 tells a slot carried with its frame from a mere running count, which
    // would give 2.
    const int64_t slots[] = {0, 1, 4};
    for (int64_t slot : slots) ASSERT_EQ(PutVideoFrameBy(r.video, Frame(static_cast<uint8_t>(10 + slot)), slot, In(1s)), VideoPut::Queued);
    for (int64_t slot : slots) {
        ASSERT_TRUE(VideoFrameQueued(r.video)) << "slot " << slot;
        ASSERT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Frame);
        EXPECT_EQ(taken->pts, slot);
        EXPECT_EQ(taken->width, 64);
        EXPECT_EQ(taken->height, 48);
        EXPECT_EQ(taken->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(taken->data[0][0], 10 + slot);
        // The last pixel of the last row: 47 full strides down and 63 across, which shows that the
        // whole picture arrived and not just its start.
        EXPECT_EQ(taken->data[0][taken->linesize[0] * 47 + 63], 10 + slot);
    }
    EXPECT_FALSE(VideoFrameQueued(r.video));
}

TEST_F(VideoQueueTest, HoldsOneSecondOfFramesThenPutIsLateAtItsDeadline) {
    for (int slot = 0; slot < 5; ++slot) ASSERT_EQ(PutVideoFrameBy(r.video, Frame(1), slot, In(1s)), VideoPut::Queued);
    const auto before = std::chrono::steady_clock::now();
    // No pointer is kept to the frame handed over, so nothing in the test could free it after a
    // refusal.
    EXPECT_EQ(PutVideoFrameBy(r.video, Frame(1), 5, In(50ms)), VideoPut::Late);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

    // A frame taken makes room for a producer already waiting.
    std::thread consumer([&] {
        // Gives the put below time to find the queue still full with slots 0 to 4 and start
        // waiting.
        std::this_thread::sleep_for(20ms);
        FramePtr taken(av_frame_alloc());
        EXPECT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Frame);
    });
    EXPECT_EQ(PutVideoFrameBy(r.video, Frame(1), 6, In(10s)), VideoPut::Queued);
    consumer.join();
}

TEST_F(VideoQueueTest, CloseEndsTheStreamAfterWhatIsLeftAndRefusesMore) {
    ASSERT_EQ(PutVideoFrameBy(r.video, Frame(7), 3, In(1s)), VideoPut::Queued);
    r.video.videoQueue.Close();
    EXPECT_EQ(PutVideoFrameBy(r.video, Frame(8), 4, In(1s)), VideoPut::Closed);
    FramePtr taken(av_frame_alloc());
    ASSERT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Frame);
    EXPECT_EQ(taken->pts, 3);
    // Only the second take reports the end: the frame queued before Close comes out first, and the
    // one refused after it never appears.
    EXPECT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Ended);
}

TEST_F(VideoQueueTest, CloseReleasesAProducerWaitingForRoomAndAConsumerWaitingForAFrame) {
    FramePtr taken(av_frame_alloc());
    std::thread consumer([&] { EXPECT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Ended); });
    // Lets the consumer reach its wait on the empty queue, so that Close has to wake it.
    std::this_thread::sleep_for(20ms);
    r.video.videoQueue.Close();
    consumer.join();

    // The closed queue refuses frames, so the producer half of the test needs a new one.
    FreeVideoFrameQueue(r.video);
    ASSERT_TRUE(CreateVideoFrameQueue(r.video));
    for (int slot = 0; slot < 5; ++slot) ASSERT_EQ(PutVideoFrameBy(r.video, Frame(1), slot, In(1s)), VideoPut::Queued);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        r.video.videoQueue.Close();
    });
    // The deadline is far beyond the 20 ms until Close, so a Closed result comes from being woken
    // and not from running out of time.
    EXPECT_EQ(PutVideoFrameBy(r.video, Frame(1), 5, In(30s)), VideoPut::Closed);
    closer.join();
}

TEST_F(VideoQueueTest, DiscardedAndLeftOverFramesAreReleased) {
    // Under AddressSanitizer a frame that is not released fails the test as a leak.
    for (int slot = 0; slot < 3; ++slot) ASSERT_EQ(PutVideoFrameBy(r.video, Frame(1), slot, In(1s)), VideoPut::Queued);
    DiscardVideoFrames(r.video);
    EXPECT_FALSE(VideoFrameQueued(r.video));
    // Puts succeed again after the discard, so it empties the queue without closing it. Slots 3
    // and 4 go in; one is taken below and the other is still queued when the queue is freed.
    for (int slot = 3; slot < 5; ++slot) ASSERT_EQ(PutVideoFrameBy(r.video, Frame(1), slot, In(1s)), VideoPut::Queued);
    // A frame the mux thread still holds outlives the queue and its pool.
    FramePtr taken(av_frame_alloc());
    ASSERT_EQ(TakeVideoFrame(r.video, taken.get()), VideoTake::Frame);
    FreeVideoFrameQueue(r.video);
    // Reading the luma after the free shows that the taken frame's own reference keeps its buffer
    // alive.
    EXPECT_EQ(taken->data[0][0], 1);
    taken.reset();
    ASSERT_TRUE(CreateVideoFrameQueue(r.video));  // for TearDown
}

TEST_F(VideoQueueTest, PacingWaitEndsAtStop) {
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        r.life.stopRequested = true;
        // Holding the mutex for the notify closes the gap between a waiter's check of the flag and
        // its sleep; a signal sent in that gap would be lost. The flag is set beforehand so that
        // the woken thread sees it.
        std::lock_guard<std::mutex> lock(r.video.videoQueue.mutex);
        r.video.videoQueue.dataCond.notify_all();  // as Stop signals it
    });
    const auto before = std::chrono::steady_clock::now();
    WaitForSlotOrStop(r.video, r.life, In(30s));
    // The 10 s bound leaves ample room for a busy machine yet is well short of the 30 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    stopper.join();
    // The flag lives in the shared gRecorder, so leaving it set would carry the stop request into
    // later tests.
    r.life.stopRequested = false;
}

}  // namespace
