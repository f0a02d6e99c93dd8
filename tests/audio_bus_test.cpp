// The audio bus on its own: what the mux thread takes from N lanes (the mix at a
// fixed gain, silence where a closed lane has nothing, silence without lanes), its
// patience, and what a BusInput puts on a lane (the place of a delivery, the silence
// of an idle stretch and of the end, the note of a late first sound).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus/audio_bus.h"
#include "bus/bus_input.h"
#include "core/ffmpeg.h"
#include "support/stdout_capture.h"

using namespace sorvane;
using namespace std::chrono_literals;
using sorvane_test::CaptureStdout;

namespace {

constexpr int kRate = 44100;

class Bus : public ::testing::Test {
protected:
    void Make(int lanes) { ASSERT_TRUE(bus.Create(lanes, BusFormat{}, 4096)); }
    void SetUp() override {
        frame.reset(av_frame_alloc());
        frame->nb_samples = kAudioBlockSamples;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = kRate;
        av_channel_layout_default(&frame->ch_layout, 2);
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kAudioBlockSamples; ++i) Sample(c, i) = -7.f;  // not silence
    }
    // n samples valued first, first + step, ... on both channels of a lane.
    void Write(int lane, int n, float first, float step = 1.f) {
        std::vector<float> left(n), right(n);
        for (int i = 0; i < n; ++i) left[i] = right[i] = first + step * static_cast<float>(i);
        uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
        bus.Write(lane, planes, n);
    }
    float& Sample(int channel, int i) { return reinterpret_cast<float*>(frame->data[channel])[i]; }

    AudioBus bus;
    FramePtr frame;
};

TEST_F(Bus, OneLanePassesThroughAtTheGivenOffset) {
    Make(1);
    Write(0, 600, 1);
    int got = -1;
    EXPECT_EQ(bus.TakeMixed(frame.get(), 100, 500, -1, &got), AudioBus::Take::Samples);
    EXPECT_EQ(got, 500);
    EXPECT_EQ(Sample(0, 99), -7.f) << "before the offset nothing is touched";
    EXPECT_EQ(Sample(0, 100), 1.f);
    EXPECT_EQ(Sample(1, 599), 500.f);
    EXPECT_TRUE(bus.Ready(100));
    EXPECT_FALSE(bus.Ready(101));
}

// Equal gain for every lane, the same from the first block on: a source that has
// nothing yet does not make the other louder.
TEST_F(Bus, LanesMixAtOneFixedGain) {
    struct Case {
        int lanes;
        float each;      // every lane's value
        float expected;  // the mix
    } const cases[] = {{2, 0.5f, 0.5f}, {3, 0.3f, 0.3f}, {4, 1.f, 1.f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lanes);
        bus.Release();
        Make(c.lanes);
        for (int lane = 0; lane < c.lanes; ++lane) Write(lane, 1024, c.each, 0.f);
        int got = 0;
        ASSERT_EQ(bus.TakeMixed(frame.get(), 0, 1024, -1, &got), AudioBus::Take::Samples);
        EXPECT_FLOAT_EQ(Sample(0, 0), c.expected);
        EXPECT_FLOAT_EQ(Sample(1, 1023), c.expected);
    }
    // One lane silent: the other keeps 1/N, not its solo level.
    bus.Release();
    Make(2);
    Write(0, 1024, 0.8f, 0.f);
    Write(1, 1024, 0.f, 0.f);
    int got = 0;
    ASSERT_EQ(bus.TakeMixed(frame.get(), 0, 1024, -1, &got), AudioBus::Take::Samples);
    EXPECT_FLOAT_EQ(Sample(0, 500), 0.4f);
}

TEST_F(Bus, ALaneThatEndedGivesSilenceWhileTheOtherGoesOn) {
    Make(2);
    Write(0, 1024, 1.f, 0.f);
    Write(1, 300, 1.f, 0.f);
    bus.Close(1);
    int got = 0;
    ASSERT_EQ(bus.TakeMixed(frame.get(), 0, 1024, -1, &got), AudioBus::Take::Samples);
    EXPECT_EQ(got, 1024);
    EXPECT_FLOAT_EQ(Sample(0, 299), 1.f);
    EXPECT_FLOAT_EQ(Sample(0, 300), 0.5f) << "past the closed lane's end only the other's half";
    // Both closed: what is left, then the end.
    Write(0, 200, 1.f, 0.f);
    bus.Close(0);
    ASSERT_EQ(bus.TakeMixed(frame.get(), 0, 1024, -1, &got), AudioBus::Take::Ended);
    EXPECT_EQ(got, 200);
    ASSERT_EQ(bus.TakeMixed(frame.get(), 0, 1024, -1, &got), AudioBus::Take::Ended);
    EXPECT_EQ(got, 0);
}

TEST_F(Bus, WithoutLanesTheTrackIsSilenceAtOnce) {
    Make(0);
    int got = 0;
    EXPECT_EQ(bus.TakeMixed(frame.get(), 24, 1000, 0, &got), AudioBus::Take::Samples);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(Sample(0, 23), -7.f);
    EXPECT_EQ(Sample(0, 24), 0.f);
    EXPECT_EQ(Sample(1, 1023), 0.f);
}

TEST_F(Bus, RunsOutOfPatienceWithoutTakingAPartialBlock) {
    Make(2);
    Write(0, 1024, 1);
    Write(1, 1000, 1);
    int got = -1;
    EXPECT_EQ(bus.TakeMixed(frame.get(), 0, 1024, 20, &got), AudioBus::Take::Late);
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(bus.Ready(1024)) << "a late take leaves the lanes alone";
    EXPECT_TRUE(bus.Ready(1000));
}

TEST_F(Bus, AWaitingTakeWakesOnTheBlockOrOnClose) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "block");
        bus.Release();
        Make(1);
        Write(0, 1000, 1);
        std::thread producer([&] {
            std::this_thread::sleep_for(50ms);
            if (close)
                bus.Close(0);
            else
                Write(0, 24, 1001);
        });
        int got = -1;
        const AudioBus::Take take = bus.TakeMixed(frame.get(), 0, 1024, -1, &got);
        producer.join();
        EXPECT_EQ(take, close ? AudioBus::Take::Ended : AudioBus::Take::Samples);
        EXPECT_EQ(got, close ? 1000 : 1024);
    }
}

TEST_F(Bus, TheFailurePathDiscardsUntilStop) {
    Make(2);
    Write(0, 500, 1);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        Write(1, 700, 1);
        std::this_thread::sleep_for(20ms);
        stop = true;
        bus.WakeReaders();
    });
    bus.DiscardUntil(stop);
    producer.join();
    bus.DiscardAndClose();
    int got = -1;
    EXPECT_EQ(bus.TakeMixed(frame.get(), 0, 1024, 0, &got), AudioBus::Take::Ended);
    EXPECT_EQ(got, 0);
}

// What a source's input puts on its lane, read back through the bus.
class Input : public Bus {
protected:
    void SetUp() override {
        Bus::SetUp();
        Make(1);
    }
    // Everything on the lane, left channel.
    std::vector<float> Lane() {
        std::vector<float> all;
        bus.Close(0);
        int got = 0;
        do {
            bus.TakeMixed(frame.get(), 0, 1024, -1, &got);
            for (int i = 0; i < got; ++i) all.push_back(Sample(0, i));
        } while (got == 1024);
        return all;
    }
    // n samples of value v delivered at nowUs.
    void Deliver(BusInput& input, int n, float v, int64_t nowUs) {
        std::vector<float> left(n, v), right(n, v);
        uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
        input.Deliver(planes, n, nowUs);
    }
};

TEST_F(Input, ASourceThatStartsLateIsToldOnceAndSilenceGoesInFront) {
    std::string log;
    std::vector<float> lane;
    log = CaptureStdout([&] {
        BusInput input(bus, 0, "Microphone", true);
        ASSERT_TRUE(input.Prepare());
        // 441 samples (10 ms) arrive at 1.93 s: their sound began at 1.92 s.
        for (int i = 0; i < 10; ++i) Deliver(input, 441, 1.f, 1'930'000 + i * 10'000);
        input.Finish(2'030'000);
    });
    EXPECT_EQ(log, "Microphone: first sound 1.92 s after the picture started; silence before it\n");
    lane = Lane();
    ASSERT_GE(lane.size(), static_cast<size_t>(2.0 * kRate));
    size_t first = 0;
    while (first < lane.size() && lane[first] == 0.f) ++first;
    EXPECT_NEAR(first / static_cast<double>(kRate), 1.92, 0.02) << "the silence is what was heard";
}

TEST_F(Input, NoNoteForASourceOnTimeOrOneThatIsSilentByNature) {
    struct Case {
        const char* name;
        bool reports;
        int64_t firstUs;
    } const cases[] = {{"on time", true, 30'000}, {"just within", true, 250'000}, {"a loopback", false, 3'000'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = CaptureStdout([&] {
            BusInput input(bus, 0, "System sound", c.reports);
            ASSERT_TRUE(input.Prepare());
            Deliver(input, 441, 1.f, c.firstUs + 10'000);
            Deliver(input, 441, 1.f, c.firstUs + 20'000);
        });
        EXPECT_EQ(log, "");
    }
}

// An idle source (nothing delivered for longer than the stall bound) is carried in
// real time with silence, and its sound after the pause lands where it came, at its
// level: nothing is bent into place.
TEST_F(Input, AnIdleStretchIsSilenceAndTheSoundAfterItLandsWhereItCame) {
    BusInput input(bus, 0, "System sound", false);
    ASSERT_TRUE(input.Prepare());
    int64_t now = 0;
    for (; now < 1'000'000; now += 10'000) Deliver(input, 441, 0.25f, now + 10'000);
    for (; now < 2'500'000; now += 20'000) input.KeepTime(now);  // nothing plays
    for (; now < 3'500'000; now += 10'000) Deliver(input, 441, 0.5f, now + 10'000);
    input.Finish(now);
    const std::vector<float> lane = Lane();
    ASSERT_NEAR(lane.size() / static_cast<double>(kRate), 3.5, 0.02);
    size_t onset = static_cast<size_t>(1.2 * kRate);
    while (onset < lane.size() && lane[onset] != 0.5f) ++onset;
    EXPECT_NEAR(onset / static_cast<double>(kRate), 2.5, 0.06);
    EXPECT_EQ(lane[static_cast<size_t>(1.5 * kRate)], 0.f);
    EXPECT_EQ(lane[static_cast<size_t>(3.0 * kRate)], 0.5f);
    EXPECT_EQ(input.sync().Correction(), 0.0) << "sound after an idle stretch is not pitch-corrected";
}

}  // namespace
