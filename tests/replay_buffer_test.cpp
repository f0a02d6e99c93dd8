// The replay buffer's ring on made-up packets: what it keeps for the seconds and the
// bytes asked for, always from a keyframe, with the sound from the picture's start.
#include <gtest/gtest.h>

#include <algorithm>

#include "replay/replay_buffer.h"

namespace {

using namespace sorvane;

constexpr int kFps = 30;
constexpr int kRate = 44100;
constexpr int kBlock = 1024;
constexpr int kKeyEvery = 60;

std::vector<ReplayStream> Streams() {
    std::vector<ReplayStream> streams(2);
    for (ReplayStream& s : streams) s.parameters.reset(avcodec_parameters_alloc());
    streams[0].parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    streams[0].timeBase = AVRational{1, kFps};
    streams[1].parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    streams[1].timeBase = AVRational{1, kRate};
    return streams;
}

PacketPtr Packet(int64_t pts, int bytes, bool key) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), bytes), 0);
    p->pts = p->dts = pts;
    p->duration = 1;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

// Feeds `frames` pictures as the mux thread hands them on: the sound comes out of its
// encoder at once, the picture 40 frames late (the encoder's look-ahead). frameBytes
// gives each picture's size.
void Feed(ReplayBuffer& buffer, int frames, const std::function<int(int)>& frameBytes,
          const std::function<void()>& afterEach = {}) {
    int64_t audioPts = -kBlock;
    for (int n = 0; n < frames + 40; ++n) {
        const int64_t sentUntil = static_cast<int64_t>(n + 1) * kRate / kFps;
        while (audioPts + kBlock <= sentUntil) {
            PacketPtr a = Packet(audioPts, 300, true);
            buffer.Keep(1, a.get());
            audioPts += kBlock;
        }
        const int v = n - 40;
        if (v < 0 || v >= frames) continue;
        PacketPtr p = Packet(v, frameBytes(v), v % kKeyEvery == 0);
        buffer.Keep(0, p.get());
        if (afterEach) afterEach();
    }
}

double Seconds(const AVPacket* p, AVRational base) { return p->pts * av_q2d(base); }

TEST(ReplayBufferTest, KeepsTheSecondsAskedFromTheKeyframeAtOrBeforeThem) {
    ReplayBuffer buffer;
    ASSERT_TRUE(buffer.Start(4, int64_t{1} << 30, Streams(), 0, {}));
    Feed(buffer, 10 * kFps + 17, [](int v) { return v % kKeyEvery == 0 ? 20000 : 2000; });
    ReplaySnapshot s;
    ASSERT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Taken);
    const std::vector<PacketPtr>& video = s.packets[0];
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front()->flags & AV_PKT_FLAG_KEY);
    const double end = (video.back()->pts + 1) / double(kFps);
    const double front = Seconds(video.front().get(), s.streams[0].timeBase);
    // At or before end - 4 s, and no whole key interval more than needed.
    EXPECT_LE(front, end - 4);
    EXPECT_GT(front, end - 4 - double(kKeyEvery) / kFps);
    for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i]->pts, video[i - 1]->pts + 1) << "a picture is missing";
    // The sound from the picture's first keyframe on, within a block, and up to the newest block.
    const std::vector<PacketPtr>& sound = s.packets[1];
    ASSERT_FALSE(sound.empty());
    EXPECT_GE(Seconds(sound.front().get(), s.streams[1].timeBase), front);
    EXPECT_LT(Seconds(sound.front().get(), s.streams[1].timeBase), front + double(kBlock) / kRate);
    EXPECT_EQ(ReplayStartPts(s), video.front()->pts);
    // The bytes counted are those held: packets and their headers.
    int64_t held = 0;
    for (const auto& stream : s.packets)
        for (const PacketPtr& p : stream) held += p->buf->size + static_cast<int64_t>(sizeof(AVPacket));
    EXPECT_EQ(buffer.Bytes(), held);
}

TEST(ReplayBufferTest, AStartPicksTheLastKeyframeAtOrBeforeTheSeconds) {
    // A snapshot longer than the seconds (a key interval is kept whole) starts a save
    // at the last keyframe that still covers them.
    ReplaySnapshot s;
    s.streams = Streams();
    s.packets.resize(2);
    s.videoStream = 0;
    s.seconds = 3;
    for (int v = 0; v < 200; ++v) s.packets[0].push_back(Packet(v, 10, v % kKeyEvery == 0));
    // The end is 200 frames: 200 - 90 = 110; the last keyframe at or before it is 60.
    EXPECT_EQ(ReplayStartPts(s), 60);
    s.seconds = 10;  // more than held: the first one
    EXPECT_EQ(ReplayStartPts(s), 0);
}

struct ByteCase {
    const char* name;
    int64_t maxBytes;
    int keyBytes, otherBytes;
};

class ReplayBufferBytesTest : public testing::TestWithParam<ByteCase> {};

// Under the byte bound after every picture, still from a keyframe; a key interval
// larger than the bound is dropped whole, and keeping starts again at the next one.
TEST_P(ReplayBufferBytesTest, StaysUnderTheBoundFromAKeyframe) {
    const ByteCase c = GetParam();
    ReplayBuffer buffer;
    ASSERT_TRUE(buffer.Start(30, c.maxBytes, Streams(), 0, {}));
    int snapshots = 0;
    Feed(
        buffer, 12 * kFps, [&](int v) { return v % kKeyEvery == 0 ? c.keyBytes : c.otherBytes; },
        [&] {
            EXPECT_LE(buffer.Bytes(), c.maxBytes);
            ReplaySnapshot s;
            if (buffer.Snapshot(&s) != ReplayBuffer::Take::Taken) return;
            ++snapshots;
            ASSERT_FALSE(s.packets[0].empty());
            EXPECT_TRUE(s.packets[0].front()->flags & AV_PKT_FLAG_KEY);
            if (!s.packets[1].empty()) {
                EXPECT_GE(Seconds(s.packets[1].front().get(), s.streams[1].timeBase),
                          Seconds(s.packets[0].front().get(), s.streams[0].timeBase));
            }
        });
    EXPECT_GT(snapshots, 0);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ReplayBufferBytesTest,
                         testing::Values(ByteCase{"several_intervals", 400000, 30000, 3000},
                                         ByteCase{"one_interval_over", 100000, 30000, 3000}),
                         [](const testing::TestParamInfo<ByteCase>& info) { return std::string(info.param.name); });

TEST(ReplayBufferTest, OffUntilStartedAndAfterRelease) {
    ReplayBuffer buffer;
    ReplaySnapshot s;
    EXPECT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Off);
    ASSERT_TRUE(buffer.Start(5, 1 << 20, Streams(), 0, {}));
    EXPECT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Empty);
    // A picture that needs an earlier one is not a start.
    PacketPtr p = Packet(0, 100, false);
    buffer.Keep(0, p.get());
    EXPECT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Empty);
    PacketPtr k = Packet(1, 100, true);
    buffer.Keep(0, k.get());
    EXPECT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Taken);
    buffer.Release();
    EXPECT_EQ(buffer.Snapshot(&s), ReplayBuffer::Take::Off);
    EXPECT_EQ(buffer.Bytes(), 0);
    // The snapshot taken before keeps its own references.
    ASSERT_EQ(s.packets[0].size(), 1u);
    EXPECT_EQ(s.packets[0][0]->pts, 1);
}

}  // namespace
