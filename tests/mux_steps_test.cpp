// The mux thread's choice of stream and its reads from an audio queue, on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "mux/audio_take.h"
#include "mux/mux_steps.h"
#include "output/encode_write.h"

using namespace sorvane;
using namespace std::chrono_literals;

namespace {

struct ChoiceCase {
    const char* name;
    int64_t videoNext;  // frames at 30 fps
    int64_t audioNext;  // samples at 44100 Hz
    bool videoFinished, audioFinished;
    bool video;  // expected
};

TEST(NextStepIsVideo, FollowsTheNextFrameSentAndKeepsTheSoundBehindThePicture) {
    AVCodecContext* videoEncoder = avcodec_alloc_context3(nullptr);
    AVCodecContext* audioEncoder = avcodec_alloc_context3(nullptr);
    ASSERT_TRUE(videoEncoder && audioEncoder);
    videoEncoder->time_base = AVRational{1, 30};
    audioEncoder->time_base = AVRational{1, 44100};
    const ChoiceCase cases[] = {
        {"start: a tie goes to the picture", 0, 0, false, false, true},
        // Frame 1 starts at 1470 samples; a block from 0 ends at 1024, before it.
        {"a whole block fits before the next frame", 1, 0, false, false, false},
        // A block from 1024 would end at 2048, past frame 1 at 1470.
        {"a block that would pass the next frame waits", 1, 1024, false, false, true},
        {"block end equal to the frame's start: picture first", 2048, 2048 * 1470 - 1024, false, false, true},
        {"video finished: sound only", 5, 0, true, false, false},
        {"audio finished: picture only", 0, 1 << 20, false, true, true},
        {"both finished: nothing is video", 5, 5, true, true, false},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutputStream video, audio;
        video.encoder = videoEncoder;
        audio.encoder = audioEncoder;
        video.nextPts = c.videoNext;
        audio.nextPts = c.audioNext;
        video.finished = c.videoFinished;
        audio.finished = c.audioFinished;
        EXPECT_EQ(NextStepIsVideo(video, audio, 1024), c.video);
    }
    avcodec_free_context(&videoEncoder);
    avcodec_free_context(&audioEncoder);
}

class TakeAudio : public ::testing::Test {
protected:
    void SetUp() override {
        queue.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096);
        ASSERT_NE(queue.fifo, nullptr);
        frame.reset(av_frame_alloc());
        frame->nb_samples = 1024;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 44100;
        av_channel_layout_default(&frame->ch_layout, 2);
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        SilenceSamples(frame.get(), 0, 1024);
    }
    void TearDown() override { av_audio_fifo_free(queue.fifo); }
    // n samples valued first, first + 1, ... on both channels.
    void Write(int n, float first) {
        std::vector<float> left(n), right(n);
        for (int i = 0; i < n; ++i) left[i] = right[i] = first + static_cast<float>(i);
        void* planes[2] = {left.data(), right.data()};
        std::lock_guard<std::mutex> lock(queue.mutex);
        ASSERT_EQ(av_audio_fifo_write(queue.fifo, planes, n), n);
    }
    float Sample(int channel, int i) const { return reinterpret_cast<const float*>(frame->data[channel])[i]; }

    AudioQueue queue;
    FramePtr frame;
};

TEST_F(TakeAudio, ReadsAWholeBlockAtTheGivenOffset) {
    Write(600, 1);
    int got = -1;
    EXPECT_EQ(TakeAudioSamples(queue, frame.get(), 100, 500, -1, &got), AudioTake::Samples);
    EXPECT_EQ(got, 500);
    EXPECT_EQ(Sample(0, 99), 0.f) << "before the offset nothing is touched";
    EXPECT_EQ(Sample(0, 100), 1.f);
    EXPECT_EQ(Sample(1, 599), 500.f);
    EXPECT_EQ(av_audio_fifo_size(queue.fifo), 100);
}

TEST_F(TakeAudio, AClosedQueueHandsOverWhatIsLeftAndThenNothing) {
    Write(300, 1);
    queue.Close();
    int got = -1;
    EXPECT_EQ(TakeAudioSamples(queue, frame.get(), 0, 1024, -1, &got), AudioTake::Ended);
    EXPECT_EQ(got, 300);
    EXPECT_EQ(Sample(1, 299), 300.f);
    EXPECT_EQ(TakeAudioSamples(queue, frame.get(), 0, 1024, -1, &got), AudioTake::Ended);
    EXPECT_EQ(got, 0);
}

TEST_F(TakeAudio, RunsOutOfPatienceWithoutReadingAPartialBlock) {
    Write(1000, 1);
    int got = -1;
    EXPECT_EQ(TakeAudioSamples(queue, frame.get(), 0, 1024, 20, &got), AudioTake::Late);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(av_audio_fifo_size(queue.fifo), 1000) << "a late take leaves the queue alone";
}

TEST_F(TakeAudio, AWaitingTakeWakesOnTheBlockOrOnClose) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "block");
        av_audio_fifo_reset(queue.fifo);
        queue.closed = false;
        Write(1000, 1);
        std::thread producer([&] {
            std::this_thread::sleep_for(50ms);
            if (close) {
                queue.Close();
            } else {
                Write(24, 1001);
                queue.dataCond.notify_one();
            }
        });
        int got = -1;
        const AudioTake take = TakeAudioSamples(queue, frame.get(), 0, 1024, -1, &got);
        producer.join();
        EXPECT_EQ(take, close ? AudioTake::Ended : AudioTake::Samples);
        EXPECT_EQ(got, close ? 1000 : 1024);
    }
}

}  // namespace
