// Live outputs named by URL alone: MPEG-TS to a UDP, a TCP and an SRT peer, and to an
// RTP peer; what arrived is read back and must hold every encoded frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/srt_sink.h"
#include "support/test_paths.h"
#include "support/udp_sink.h"

using namespace sorvane_test;

namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kRtpHeader = 12;
constexpr int kMpegTsPayloadType = 33;  // the static RTP payload type of MPEG-TS

// Records a second into `url` with the timestamp callback counting encoded frames.
RecordResult RecordInto(const std::string& url) {
    TimestampLog::Clear();
    Recording recording;
    recording.path = url;
    recording.seconds = 1.0;
    recording.beforeFirstImage = [] { SetTimeStampCallback(TimestampLog::Callback); };
    RecordResult result = RecordFor(recording);
    SetTimeStampCallback(nullptr);
    return result;
}

// What arrived, read back as MPEG-TS: both streams, every encoded frame in order but
// for at most the last `lostAtEnd`.
void ExpectAllFramesArrived(const std::vector<uint8_t>& bytes, int lostAtEnd = 0) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.size() % kTsPacket, 0u);
    const std::string saved = TestFile("received.ts");
    ASSERT_TRUE(WriteFile(saved, bytes));
    const MediaInfo info = ReadMedia(saved);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.format, "mpegts");
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.streams[1].codec, "aac");
    ExpectRecordedVideo(info.streams[0], 640, 480, 30);
    const int64_t encoded = static_cast<int64_t>(TimestampLog::Count());
    EXPECT_LE(info.streams[0].packets, encoded);
    EXPECT_GE(info.streams[0].packets + lostAtEnd, encoded);
}

struct UdpCase {
    const char* name;
    const char* suffix;      // after udp://127.0.0.1:PORT
    size_t datagramLimit;    // the largest datagram the URL allows
    bool aligned;            // every datagram whole TS packets
};

class UdpOutputTest : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpOutputTest, DeliversEveryFrameAsMpegTs) {
    const UdpCase& c = GetParam();
    UdpSink sink;
    ASSERT_GT(sink.Port(), 0);
    const RecordResult result = RecordInto("udp://127.0.0.1:" + std::to_string(sink.Port()) + c.suffix);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const auto datagrams = sink.Finish();
    ASSERT_FALSE(datagrams.empty());
    size_t unaligned = 0, oversized = 0;
    for (const auto& d : datagrams) {
        if (d.size() % kTsPacket) ++unaligned;
        if (d.size() > c.datagramLimit) ++oversized;
    }
    EXPECT_EQ(oversized, 0u);
    if (c.aligned) {
        EXPECT_EQ(unaligned, 0u);
    }
    ExpectAllFramesArrived(Concatenate(datagrams));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UdpOutputTest,
    ::testing::Values(UdpCase{"BareHostPort", "", 1472, false},
                      UdpCase{"NameWithQuery", "/live.ts?pkt_size=1316", 1316, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpOutput, BareHostPortDeliversEveryFrameAsMpegTs) {
    TcpSink sink;
    ASSERT_GT(sink.Port(), 0);
    const RecordResult result = RecordInto("tcp://127.0.0.1:" + std::to_string(sink.Port()));
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    ExpectAllFramesArrived(sink.Finish());
}

struct SrtCase {
    const char* name;
    const char* latency;  // the URL option on both ends; empty for SRT's default
};

std::ostream& operator<<(std::ostream& os, const SrtCase& c) { return os << c.name; }

class SrtOutputTest : public ::testing::TestWithParam<SrtCase> {};

// The listener holds each packet for the latency and drops what it holds when the
// sender closes, while the encoder's last frames go out in a burst just before the
// close: every one of them must still arrive.
TEST_P(SrtOutputTest, DeliversEveryFrameAsMpegTs) {
    const SrtCase& c = GetParam();
    SrtSink sink(c.latency);
    ASSERT_GT(sink.Port(), 0);
    std::string url = "srt://127.0.0.1:" + std::to_string(sink.Port());
    if (*c.latency) url += std::string("?") + c.latency;
    const RecordResult result = RecordInto(url);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const std::vector<uint8_t> received = sink.Finish();
    ASSERT_EQ(sink.Error(), "");
    ExpectAllFramesArrived(received);
}

INSTANTIATE_TEST_SUITE_P(Latencies, SrtOutputTest,
                         ::testing::Values(SrtCase{"Default", ""}, SrtCase{"OneSecond", "latency=1000000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// rtp:// carries MPEG-TS in RTP packets: a version-2 header with payload type 33 and
// a sequence number that counts up by one, then whole TS packets.
TEST(RtpOutput, BareHostPortSendsMpegTsInRtp) {
    UdpSink sink;
    ASSERT_GT(sink.Port(), 0);
    const RecordResult result = RecordInto("rtp://127.0.0.1:" + std::to_string(sink.Port()));
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    const auto datagrams = sink.Finish();
    ASSERT_FALSE(datagrams.empty());
    size_t badHeader = 0, badSequence = 0, unaligned = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const auto& d = datagrams[i];
        if (d.size() <= kRtpHeader || (d[0] >> 6) != 2 || (d[1] & 0x7f) != kMpegTsPayloadType) {
            ++badHeader;
            continue;
        }
        if ((d.size() - kRtpHeader) % kTsPacket) ++unaligned;
        if (i > 0 && datagrams[i - 1].size() > kRtpHeader) {
            const uint16_t previous = static_cast<uint16_t>(datagrams[i - 1][2] << 8 | datagrams[i - 1][3]);
            const uint16_t sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
            if (sequence != static_cast<uint16_t>(previous + 1)) ++badSequence;
        }
    }
    EXPECT_EQ(badHeader, 0u);
    EXPECT_EQ(badSequence, 0u);
    EXPECT_EQ(unaligned, 0u);
    // FFmpeg's RTP muxer for MPEG-TS discards what the inner TS muxer writes at its
    // end and what its packer still holds for the next datagram (up to seven TS
    // packets each). A frame of a still picture is one TS packet, so the loss is up to
    // seven frames, depending on how the encoder's output falls into datagrams.
    ExpectAllFramesArrived(Concatenate(datagrams, kRtpHeader), 7);
}

}  // namespace
