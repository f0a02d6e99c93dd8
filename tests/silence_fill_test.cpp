// The speaker-only mode's silence before the loopback's first sound.
#include <gtest/gtest.h>

#include "audio/audio_encoder.h"
#include "core/ffmpeg.h"
#include "record/recorder_state.h"
#include "sync/silence_fill.h"
#include "core/clock.h"

using namespace sorvane;

namespace {

// Each test drives FillSilence through the global gRecorder, so SetUp builds the encoder and FIFO
// there and TearDown releases and resets them before the next test.
class SilenceFillTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRecorder.out.audio.encoder = OpenAudioEncoder();
        ASSERT_TRUE(gRecorder.out.audio.encoder);
        gRecorder.sound.speakerQueue.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1024);
        silence.reset(av_frame_alloc());
        // av_frame_get_buffer sizes the planes from the sample count, format and channel layout,
        // so all three come first. It does not clear the samples; av_samples_set_silence does.
        silence->nb_samples = 1024;
        silence->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&silence->ch_layout, &gRecorder.out.audio.encoder->ch_layout);
        ASSERT_GE(av_frame_get_buffer(silence.get(), 0), 0);
        av_samples_set_silence(silence->data, 0, 1024, 2, AV_SAMPLE_FMT_FLTP);
    }
    void TearDown() override {
        gRecorder.ReleaseRecorder();
        gRecorder.ResetAfterRecording();
    }
    int Queued() { return av_audio_fifo_size(gRecorder.sound.speakerQueue.fifo); }
    // As the mux thread calls it in the speaker-only mode.
    void Fill() {
        FillSilence(gRecorder.sound.speakerQueue, *silence, gRecorder.sound.audioFrameSamples,
                    gRecorder.out.audio.encoder->sample_rate, gRecorder.sound.speakerStartClock,
                    gRecorder.out.silencePrimed);
    }

    FramePtr silence;
};

}  // namespace

TEST_F(SilenceFillTest, CatchesUpWholeSecondsOnceThenOneBlockPerCall) {
    struct Case {
        int waitedMs;
        // For 2900 ms, 2 * 44100 / 1024 truncates to 86, plus 1 gives 87 blocks, or 89088 samples.
        // At 999 ms no whole second has passed, leaving just the call's own block.
        int firstBlocks;  // the catch-up plus the call's own block
    } const cases[] = {
        {2900, 2 * 44100 / 1024 + 1},  // whole seconds only: 2 s -> 86 blocks
        {999, 1},
        {0, 1},
        {1000, 44100 / 1024 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitedMs);
        av_audio_fifo_reset(gRecorder.sound.speakerQueue.fifo);
        // Cleared for each case, because the first Fill sets it and a set flag rules out another
        // catch-up: the second Fill adds a single block.
        gRecorder.out.silencePrimed = false;
        gRecorder.sound.speakerStartClock = ClockMs() - c.waitedMs;
        Fill();
        EXPECT_EQ(Queued(), c.firstBlocks * 1024);
        EXPECT_TRUE(gRecorder.out.silencePrimed);
        Fill();
        EXPECT_EQ(Queued(), (c.firstBlocks + 1) * 1024);
    }
}

TEST_F(SilenceFillTest, WritesNothingOnceStopHasZeroedTheBlockSize) {
    // With a nonzero block size, a 5 s wait would queue 5 * 44100 / 1024 + 1 = 216 blocks.
    gRecorder.sound.audioFrameSamples = 0;
    gRecorder.sound.speakerStartClock = ClockMs() - 5000;
    Fill();
    EXPECT_EQ(Queued(), 0);
}

TEST_F(SilenceFillTest, TheFilledSamplesAreSilent) {
    gRecorder.sound.speakerStartClock = ClockMs();
    Fill();
    // Starting from 1 rather than 0 proves that the zeros were read from the FIFO.
    std::vector<float> left(1024, 1.f), right(1024, 1.f);
    void* planes[2] = {left.data(), right.data()};
    ASSERT_EQ(av_audio_fifo_read(gRecorder.sound.speakerQueue.fifo, planes, 1024), 1024);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(left[i] == 0.f && right[i] == 0.f);
}
