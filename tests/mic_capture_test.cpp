// The microphone source under the capture loop, fed with made-up packets in place of
// a device: what each packet turns into on its lane of the bus, how the blocks grow,
// and how failing reads, foreign packets and Stop are handled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <thread>
#include <vector>

#include "audio/microphone_source.h"
#include "audio/source_capture.h"
#include "bus/audio_bus.h"
#include "bus/bus_input.h"
#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/lifecycle.h"
#include "support/bus_reader.h"
#include "support/media_reader.h"
#include "support/stdout_capture.h"

using namespace sorvane;
using namespace std::chrono_literals;
using sorvane_test::BusSamples;
using sorvane_test::CaptureStdout;
using sorvane_test::TakeUntilEnded;

namespace {

constexpr char kStopMessage[] = "Audio Record Thread\xA3\xBA" "Stop record audio.\n";

// The sample (as a float of full scale 1) of frame i, channel c, of packet p.
float Pattern(int p, int i, int c) {
    return static_cast<float>(((p * 7919 + i * 31 + c * 1013) % 20001) - 10000) / 16384.0f;
}

// A packet of `frames` frames in the format, plus `extraBytes` bytes of a frame
// that is not whole.
PacketPtr MakePacket(AVSampleFormat format, int channels, int p, int frames, int extraBytes = 0,
                     int streamIndex = 0) {
    const int bytes = av_get_bytes_per_sample(format);
    PacketPtr packet(av_packet_alloc());
    EXPECT_EQ(av_new_packet(packet.get(), frames * bytes * channels + extraBytes), 0);
    packet->stream_index = streamIndex;
    const bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            uint8_t* at = packet->data + (planar ? (static_cast<size_t>(c) * frames + i) * bytes
                                                 : (static_cast<size_t>(i) * channels + c) * bytes);
            const float v = Pattern(p, i, c);
            switch (av_get_packed_sample_fmt(format)) {
                case AV_SAMPLE_FMT_S16: {
                    const auto s = static_cast<int16_t>(std::lround(v * 32768.0f * 0.5f));
                    std::memcpy(at, &s, 2);
                    break;
                }
                case AV_SAMPLE_FMT_S32: {
                    const auto s = static_cast<int32_t>(std::lround(static_cast<double>(v) * 2147483648.0 * 0.5));
                    std::memcpy(at, &s, 4);
                    break;
                }
                default: {
                    const float s = v * 0.5f;
                    std::memcpy(at, &s, 4);
                    break;
                }
            }
        }
    }
    std::memset(packet->data + static_cast<size_t>(frames) * bytes * channels, 0x7F, extraBytes);
    return packet;
}

// What a packet's frame i, channel c becomes: the value written, as the format
// could hold it.
float Expected(AVSampleFormat format, int p, int i, int c) {
    const float v = Pattern(p, i, c) * 0.5f;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_S16: return std::lround(v * 32768.0f) / 32768.0f;
        default: return v;
    }
}

// One microphone source on a bus of one lane, its packets made up by the test, run
// by the capture loop on this thread: what each packet turns into on the lane.
class MicCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.Create(1, BusFormat{}, 1024));
        life.started = true;
        life.BeginStatus();
        life.MarkPrepared();
        life.MarkRecorded();
        // The picture started a while ago, so that Stop's moment may lie in the past.
        life.timeline.Begin(NowUs() - 1000000);
    }
    void TearDown() override { avcodec_parameters_free(&stream); }

    void UseStream(AVSampleFormat format, int channels, int rate) {
        avcodec_parameters_free(&stream);
        stream = avcodec_parameters_alloc();
        stream->codec_type = AVMEDIA_TYPE_AUDIO;
        stream->format = format;
        stream->sample_rate = rate;
        // As sound servers report it: a channel count without an order.
        stream->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        stream->ch_layout.nb_channels = channels;
    }

    // A read on a simulated clock that advances by the sound of each packet of the
    // stream read, as a device that keeps real time does.
    MicPackets Timed(std::function<int(AVPacket*)> read) {
        MicPackets packets;
        packets.read = [this, read](AVPacket* out) {
            const int got = read(out);
            if (got >= 0 && stream && out->size > 0 && out->stream_index == source.streamIndex()) {
                const int frameBytes =
                    av_get_bytes_per_sample(static_cast<AVSampleFormat>(stream->format)) * stream->ch_layout.nb_channels;
                simulatedFrames += out->size / frameBytes;
                // Rounded up, so that the clock never reads a sample short of the sound.
                simulatedUs = (simulatedFrames * 1000000 + stream->sample_rate - 1) / stream->sample_rate;
            }
            return got;
        };
        return packets;
    }

    // Runs the capture loop on this thread over the source's packets, on `now`.
    // Returns what it printed.
    std::string Run(MicPackets packets, ClockFn now) {
        EXPECT_TRUE(source.UsePackets(stream, std::move(packets)));
        BusInput input(bus, 0, source.Name(), source.ReportsLateStart());
        return CaptureStdout([&] { CaptureSource(source, input, life, now); });
    }
    std::string Run(MicPackets packets) {
        return Run(std::move(packets), [this] { return simulatedUs; });
    }

    // The loop reads the packets in order, then the read requests Stop and fails.
    std::string RunOver(std::deque<PacketPtr> packets) {
        auto queue = std::make_shared<std::deque<PacketPtr>>(std::move(packets));
        return Run(Timed([this, queue](AVPacket* out) {
            if (queue->empty()) {
                life.stopRequested = true;
                return AVERROR(EIO);
            }
            av_packet_move_ref(out, queue->front().get());
            queue->pop_front();
            return 0;
        }));
    }

    // Everything on the lane, which the loop closed; left and right alike are checked
    // by the callers that need both.
    BusSamples Lane() { return TakeUntilEnded(bus); }

    RecordingStatus FinalStatus() {
        life.FinishStatus();
        return life.Status();
    }

    Lifecycle life;
    AudioBus bus;
    MicrophoneSource source{"made-up microphone", true, life.stopRequested, BusFormat{}};
    AVCodecParameters* stream = nullptr;
    int64_t simulatedUs = 0;
    int64_t simulatedFrames = 0;
};

struct PacketShape {
    int frames;
    int extraBytes;  // bytes of a partial frame after the whole ones
};

struct ConversionCase {
    const char* label;
    AVSampleFormat format;
    std::vector<PacketShape> packets;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.label; }

class PacketConversion : public MicCaptureTest, public ::testing::WithParamInterface<ConversionCase> {};

// At the output rate nothing is resampled, so the lane must hold exactly the whole
// frames of every packet, in order: no stale block contents, no missing or repeated
// frames, and no overrun on packets larger than the first block.
TEST_P(PacketConversion, QueuesExactlyTheWholeFramesOfEachPacket) {
    const ConversionCase& c = GetParam();
    UseStream(c.format, 2, 44100);
    std::deque<PacketPtr> packets;
    for (size_t p = 0; p < c.packets.size(); ++p)
        packets.push_back(MakePacket(c.format, 2, static_cast<int>(p), c.packets[p].frames, c.packets[p].extraBytes));
    const std::string log = RunOver(std::move(packets));
    EXPECT_EQ(log, kStopMessage);

    const BusSamples lane = Lane();
    const std::vector<float>* queued[2] = {&lane.left, &lane.right};
    size_t total = 0;
    for (const auto& packet : c.packets) total += packet.frames;
    ASSERT_EQ(lane.size(), total);
    size_t at = 0;
    for (size_t p = 0; p < c.packets.size(); ++p) {
        for (int i = 0; i < c.packets[p].frames; ++i, ++at) {
            for (int ch = 0; ch < 2; ++ch) {
                ASSERT_NEAR((*queued[ch])[at], Expected(c.format, static_cast<int>(p), i, ch), 1e-6)
                    << "packet " << p << " frame " << i << " channel " << ch;
            }
        }
    }
    EXPECT_EQ(FinalStatus(), RecordingStatus::Complete) << "a read that fails after Stop is no loss";
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketConversion,
    ::testing::Values(
        ConversionCase{"SmallPackets", AV_SAMPLE_FMT_S16, {{64, 0}, {480, 0}, {1, 0}, {441, 0}}},
        ConversionCase{"LargerThanTheFirstBlock", AV_SAMPLE_FMT_S16, {{30000, 0}, {100, 0}, {96000, 0}, {7, 0}}},
        // 8 bytes a frame: 22050 frames fill twice the 88200 bytes of 16-bit stereo.
        ConversionCase{"WideFrames", AV_SAMPLE_FMT_S32, {{22050, 0}, {30000, 0}, {5, 0}}},
        ConversionCase{"FloatFrames", AV_SAMPLE_FMT_FLT, {{1000, 0}, {25000, 0}}},
        ConversionCase{"PlanarPayload", AV_SAMPLE_FMT_S16P, {{500, 0}, {23000, 0}}},
        ConversionCase{"PartialFramesDropped", AV_SAMPLE_FMT_S16, {{100, 3}, {0, 2}, {5, 1}, {0, 0}, {9, 0}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(MicCaptureTest, BlocksGrowToTheLargestPacketAndNeverShrink) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    SwrContext* resampler = CreateMicResampler(*stream, BusFormat{});
    ASSERT_NE(resampler, nullptr);
    ASSERT_GE(swr_init(resampler), 0);
    MicPacketConverter converter(*stream, resampler, BusFormat{});
    ASSERT_TRUE(converter.Prepare());
    EXPECT_EQ(converter.InputCapacity(), MicPacketConverter::kInitialFrames);
    EXPECT_EQ(converter.OutputCapacity(), MicPacketConverter::kInitialFrames);
    struct Step {
        int frames, inputCapacity, outputCapacity;
    } const steps[] = {
        {441, 22050, 22050},
        {22050, 22050, 22050},
        {30000, 30000, 30000},  // grown to exactly what the packet needs
        {1000, 30000, 30000},   // and reused by smaller ones
        {40000, 40000, 40000},
    };
    for (const Step& s : steps) {
        const PacketPtr packet = MakePacket(AV_SAMPLE_FMT_S16, 2, 0, s.frames);
        EXPECT_EQ(converter.Convert(*packet), s.frames);
        EXPECT_EQ(converter.InputCapacity(), s.inputCapacity) << s.frames;
        EXPECT_EQ(converter.OutputCapacity(), s.outputCapacity) << s.frames;
    }
    swr_free(&resampler);
}

// The source's own rate, in packets as small as a monitor's and as large as a
// generator's: the sound keeps its length and its pitch.
TEST_F(MicCaptureTest, ResamplesEachPacketWithoutStretchingIt) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 48000);
    std::deque<PacketPtr> packets;
    int64_t frames = 0, done = 0;
    for (int size : {96000, 480, 2400, 480, 96000, 17}) {
        PacketPtr packet(av_packet_alloc());
        ASSERT_EQ(av_new_packet(packet.get(), size * 4), 0);
        auto* samples = reinterpret_cast<int16_t*>(packet->data);
        for (int i = 0; i < size; ++i, ++done) {
            const auto s = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 440 * done / 48000.0)));
            samples[2 * i] = samples[2 * i + 1] = s;
        }
        frames += size;
        packets.push_back(std::move(packet));
    }
    EXPECT_EQ(RunOver(std::move(packets)), kStopMessage);
    const std::vector<float> left = Lane().left;
    const int64_t expected = frames * 44100 / 48000;
    // Neither stretched nor cut: what the resampler still holds at the end is made up
    // with silence to the clock, which here is the sound's own length.
    EXPECT_NEAR(static_cast<double>(left.size()), static_cast<double>(expected), 1.0);
    const double tone = sorvane_test::ToneLevel(left, 44100, 440, 44100, 44100);
    EXPECT_GT(tone, 0.4);
    for (double other : {300.0, 404.0, 480.0, 600.0, 1000.0})
        EXPECT_LT(sorvane_test::ToneLevel(left, 44100, other, 44100, 44100), tone / 20) << other;
}

// A source that vanished fails every read: it is reported once, silence stands in
// for it in real time, the reads are retried on a pause, and sound that comes back
// is queued after the silence. Its first sound came late, which the host is told.
TEST_F(MicCaptureTest, AFailingSourceIsReplacedBySilenceUntilItComesBack) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    int failures = 0;
    bool delivered = false;
    const int64_t start = NowUs();
    const auto elapsedUs = [start] { return NowUs() - start; };
    MicPackets packets;
    packets.read = [&](AVPacket* out) {
        if (elapsedUs() < 300000) {
            ++failures;
            return AVERROR(EIO);
        }
        if (!delivered) {
            delivered = true;
            av_packet_move_ref(out, MakePacket(AV_SAMPLE_FMT_S16, 2, 0, 441).get());
            return 0;
        }
        life.stopRequested = true;
        return AVERROR(EIO);
    };
    const std::string log = Run(std::move(packets), elapsedUs);
    const std::regex expected(
        "Microphone lost: Input/output error\nMicrophone back\n"
        "Microphone: first sound 0\\.[2-4][0-9] s after the picture started; silence before it\n" +
        std::string(kStopMessage));
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    // 10 ms apart: about 30 attempts; a loop without a pause makes thousands.
    EXPECT_GE(failures, 2);
    EXPECT_LE(failures, 60);
    // About 300 ms of silence, then the packet's sound at its end.
    const std::vector<float> left = Lane().left;
    ASSERT_GE(left.size(), 441u + 44100 * 280 / 1000);
    ASSERT_LE(left.size(), 441u + 44100 * 450 / 1000);
    const size_t sound = left.size() - 441;
    for (size_t i = 0; i + 441 < sound; i += 97) ASSERT_EQ(left[i], 0.0f) << i;
    EXPECT_NEAR(left[sound], Expected(AV_SAMPLE_FMT_S16, 0, 0, 0), 1e-6);
    EXPECT_EQ(FinalStatus(), RecordingStatus::Complete) << "it came back";
}

// A device that went away is opened again about once a second, with silence in real
// time meanwhile; the opens that fail are not reported, the one that works is.
TEST_F(MicCaptureTest, AVanishedDeviceIsReopenedAboutOnceASecond) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    int64_t clockUs = 0;
    std::vector<int64_t> reopenAt;
    int phase = 0;  // 0: delivering, 1: gone, 2: back
    MicPackets packets;
    packets.read = [&](AVPacket* out) {
        if (phase == 1) return AVERROR(EIO);
        if (clockUs >= 8000000) {
            life.stopRequested = true;
            return AVERROR_EOF;
        }
        if (phase == 0 && clockUs >= 2000000) {
            phase = 1;
            return AVERROR(EIO);
        }
        clockUs += 10000;  // 10 ms packets, in simulated time
        av_packet_move_ref(out, MakePacket(AV_SAMPLE_FMT_S16, 2, 0, 441).get());
        return 0;
    };
    packets.reopen = [&] {
        reopenAt.push_back(clockUs);
        if (clockUs >= 5000000) phase = 2;
        return phase == 2;
    };
    // The lost loop paces itself on the real clock; each look at the simulated one
    // while gone moves it on by 20 ms, which keeps the test fast.
    const std::string log = Run(std::move(packets), [&] {
        if (phase == 1) clockUs += 20000;
        return clockUs;
    });
    EXPECT_EQ(log, std::string("Microphone lost: Input/output error\nMicrophone back\n") + kStopMessage);
    ASSERT_GE(reopenAt.size(), 2u);
    for (size_t i = 1; i < reopenAt.size(); ++i) {
        EXPECT_GE(reopenAt[i] - reopenAt[i - 1], 1000000);
        EXPECT_LE(reopenAt[i] - reopenAt[i - 1], 1200000);
    }
    // Sound, silence while gone, sound again: the track is as long as the clock ran.
    const std::vector<float> left = Lane().left;
    EXPECT_NEAR(static_cast<double>(left.size()) / 44100, clockUs / 1e6, 0.05);
    EXPECT_NE(left[44100], 0.0f);                  // at 1 s: delivering
    EXPECT_EQ(left[44100 * 3], 0.0f);              // at 3 s: gone
    EXPECT_NE(left[left.size() - 44100], 0.0f);    // a second before the end: back
    EXPECT_EQ(FinalStatus(), RecordingStatus::Complete) << "it came back";
}

TEST_F(MicCaptureTest, PacketsOfAnotherStreamAreReportedAndDropped) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    std::deque<PacketPtr> packets;
    packets.push_back(MakePacket(AV_SAMPLE_FMT_S16, 2, 0, 300, 0, 1));
    packets.push_back(MakePacket(AV_SAMPLE_FMT_S16, 2, 1, 200));
    EXPECT_EQ(RunOver(std::move(packets)), std::string("Not an audio packet\n") + kStopMessage);
    const std::vector<float> left = Lane().left;
    ASSERT_EQ(left.size(), 200u);
    EXPECT_NEAR(left[0], Expected(AV_SAMPLE_FMT_S16, 1, 0, 0), 1e-6);
}

TEST_F(MicCaptureTest, AnInputWithoutAudioStreamReportsEveryPacket) {
    // No stream: the source has neither stream index nor converter.
    std::deque<PacketPtr> packets;
    packets.push_back(MakePacket(AV_SAMPLE_FMT_S16, 2, 0, 300));
    packets.push_back(MakePacket(AV_SAMPLE_FMT_S16, 2, 1, 300, 0, 1));
    EXPECT_EQ(RunOver(std::move(packets)), std::string("Not an audio packet\nNot an audio packet\n") + kStopMessage);
    EXPECT_EQ(source.streamIndex(), -1);
    EXPECT_EQ(Lane().size(), 0u);
}

// Packets the source takes for sound from before the first image are dropped
// quietly and take no room on the lane; it is asked with the recording's timeline.
TEST_F(MicCaptureTest, SoundFromBeforeTheStartIsDroppedQuietly) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    std::deque<PacketPtr> queue;
    for (int p = 0; p < 4; ++p) queue.push_back(MakePacket(AV_SAMPLE_FMT_S16, 2, p, 441));
    MicPackets packets = Timed([&](AVPacket* out) {
        if (queue.empty()) {
            life.stopRequested = true;
            return AVERROR(EIO);
        }
        av_packet_move_ref(out, queue.front().get());
        queue.pop_front();
        return 0;
    });
    int asked = 0;
    const Timeline* seen = nullptr;
    // The first two packets are stale; the clock of the test counts only the rest.
    packets.stale = [&](const AVPacket&, const Timeline& timeline) {
        seen = &timeline;
        if (++asked > 2) return false;
        simulatedFrames -= 441;
        simulatedUs = (simulatedFrames * 1000000 + 44099) / 44100;
        return true;
    };
    EXPECT_EQ(Run(std::move(packets)), kStopMessage);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(seen, &life.timeline);
    const std::vector<float> left = Lane().left;
    ASSERT_EQ(left.size(), 882u);
    EXPECT_NEAR(left[0], Expected(AV_SAMPLE_FMT_S16, 2, 0, 0), 1e-6);
    EXPECT_NEAR(left[441], Expected(AV_SAMPLE_FMT_S16, 3, 0, 0), 1e-6);
}

// Stop that comes while a read is pending: the sound it returns was captured before
// Stop and is queued; what reaches past Stop's moment is cut, and the lane closes.
TEST_F(MicCaptureTest, SoundPendingAtStopIsQueuedUpToStopsMoment) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    int64_t clockUs = 0;
    int reads = 0;
    MicPackets packets;
    packets.read = [&](AVPacket* out) {
        ++reads;
        if (reads == 1) {
            clockUs = 10000;
            av_packet_move_ref(out, MakePacket(AV_SAMPLE_FMT_S16, 2, 0, 441).get());
        } else {
            // Stop at 20 ms on this clock; the read returns 100 ms of sound, at 110 ms.
            life.timeline.MarkStop(NowUs() - 90000);
            life.stopRequested = true;
            clockUs = 110000;
            av_packet_move_ref(out, MakePacket(AV_SAMPLE_FMT_S16, 2, 1, 4410).get());
        }
        return 0;
    };
    const std::string log = Run(std::move(packets), [&] { return clockUs; });
    EXPECT_EQ(log, kStopMessage);
    EXPECT_EQ(reads, 2);
    // The first packet, then the second one up to 20 ms, no further (less the real
    // time this test takes between Stop and the thread's look at it).
    const std::vector<float> left = Lane().left;
    ASSERT_LE(left.size(), 882u);
    ASSERT_GE(left.size(), 882u - 441);
    EXPECT_NEAR(left[441], Expected(AV_SAMPLE_FMT_S16, 1, 0, 0), 1e-6);
}

TEST_F(MicCaptureTest, StopBeforeTheHeaderEndsWithoutReading) {
    UseStream(AV_SAMPLE_FMT_S16, 2, 44100);
    life.started = false;
    std::atomic<int> reads{0};
    std::thread stopper([this] {
        std::this_thread::sleep_for(60ms);
        life.stopRequested = true;
    });
    const std::string log = Run(Timed([&](AVPacket*) {
        ++reads;
        return AVERROR(EIO);
    }));
    stopper.join();
    EXPECT_EQ(log, kStopMessage);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(Lane().size(), 0u) << "an empty lane, closed";
}

}  // namespace

TEST(MicStart, SoundCapturedBeforeTheFirstImageIsRecognised) {
    const AVRational us{1, 1000000};
    const AVRational ms{1, 1000};
    struct Case {
        int64_t pts, duration;
        AVRational timeBase;
        int64_t startUs;
        bool stale;
    } const cases[] = {
        {1000, 500, us, 2000, true},    // ended before the start
        {1000, 1000, us, 2000, true},   // ends exactly at the start
        {1000, 1001, us, 2000, false},  // reaches past it: kept whole
        {3000, 10, us, 2000, false},    // after the start
        {1, 1, ms, 2000, true},         // 1 ms + 1 ms, in another time base
        {1, 2, ms, 2000, false},
        {AV_NOPTS_VALUE, 0, us, 2000, false},  // no time: cannot tell, kept
    };
    for (const Case& c : cases) {
        AVPacket packet{};
        packet.pts = c.pts;
        packet.duration = c.duration;
        EXPECT_EQ(CapturedBeforeStart(packet, c.timeBase, c.startUs), c.stale) << c.pts << "+" << c.duration;
    }
}
