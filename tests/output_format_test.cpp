// ChooseOutputFormat: the container by name, by name without a URL's query string,
// and by scheme when the name says nothing; Init's message when neither knows one.
// ReceiverHoldMicroseconds: how long an SRT output stays open after its last write.
#include <gtest/gtest.h>

#include <string>

#include "record/recorder_state.h"
#include "sorvane.h"
#include "support/stdout_capture.h"
#include "output/output_format.h"

using sorvane::ChooseOutputFormat;
using sorvane::ReceiverHoldMicroseconds;
using sorvane_test::CaptureStdout;

namespace {

struct FormatCase {
    const char* name;
    const char* format;  // the muxer's short name; null for none
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

class ChooseOutputFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ChooseOutputFormatTest, ChoosesTheContainer) {
    const FormatCase& c = GetParam();
    const AVOutputFormat* format = ChooseOutputFormat(c.name);
    if (!c.format) {
        EXPECT_EQ(format, nullptr) << format->name;
    } else {
        ASSERT_NE(format, nullptr);
        EXPECT_STREQ(format->name, c.format);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ChooseOutputFormatTest,
    ::testing::Values(
        // Files: FFmpeg's guess by extension, as before.
        FormatCase{"out.mp4", "mp4"}, FormatCase{"dir/out.MKV", "matroska"}, FormatCase{"out.flv", "flv"},
        FormatCase{"out.ts", "mpegts"}, FormatCase{"out", nullptr}, FormatCase{"out.nosuchformat", nullptr},
        // A file name keeps its '?': it is no query string.
        FormatCase{"what?.mkv", "matroska"}, FormatCase{"out.mkv?x=1", nullptr},
        // The name wins over the scheme.
        FormatCase{"rtmp://127.0.0.1/live/test.mkv", "matroska"}, FormatCase{"tcp://127.0.0.1:5000/live.flv", "flv"},
        FormatCase{"udp://127.0.0.1:5000/live.ts?pkt_size=1316", "mpegts"},
        FormatCase{"http://127.0.0.1:8080/up/clip.mkv?token=a.b", "matroska"},
        // Bare stream keys and host:port: the scheme says it (in any case).
        FormatCase{"rtmp://127.0.0.1/live/test", "flv"}, FormatCase{"rtmp://127.0.0.1:1935/live", "flv"},
        FormatCase{"RTMP://a.example.com/live2/key", "flv"}, FormatCase{"rtmps://a.example.com:443/live/k", "flv"},
        FormatCase{"udp://127.0.0.1:5000", "mpegts"}, FormatCase{"udp://239.0.0.1:5000?pkt_size=1316", "mpegts"},
        FormatCase{"srt://127.0.0.1:9000?mode=caller", "mpegts"}, FormatCase{"tcp://127.0.0.1:5000", "mpegts"},
        FormatCase{"rtp://127.0.0.1:5004", "rtp_mpegts"},
        // Schemes with no container of their own, and names that only look like URLs.
        FormatCase{"http://127.0.0.1:8080/live", nullptr}, FormatCase{"file://out", nullptr},
        FormatCase{"://127.0.0.1/live", nullptr}, FormatCase{"1udp://127.0.0.1:5000", nullptr},
        FormatCase{"udp:/127.0.0.1:5000", nullptr}, FormatCase{"", nullptr}));

struct HoldCase {
    const char* name;
    int64_t microseconds;
};

std::ostream& operator<<(std::ostream& os, const HoldCase& c) { return os << c.name; }

class ReceiverHoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(ReceiverHoldTest, CoversTheLatencyTheUrlSets) {
    EXPECT_EQ(ReceiverHoldMicroseconds(GetParam().name), GetParam().microseconds);
}

// SRT's latency (120 ms unless the URL sets one) plus a 100 ms margin; no time for
// outputs whose receivers hold nothing back.
INSTANTIATE_TEST_SUITE_P(
    Urls, ReceiverHoldTest,
    ::testing::Values(HoldCase{"out.ts", 0}, HoldCase{"udp://127.0.0.1:5000", 0},
                      HoldCase{"tcp://127.0.0.1:5000", 0}, HoldCase{"srt.ts", 0},
                      HoldCase{"srt://127.0.0.1:9000", 220000}, HoldCase{"SRT://127.0.0.1:9000/live.ts", 220000},
                      HoldCase{"srt://127.0.0.1:9000?mode=caller&pkt_size=1316", 220000},
                      HoldCase{"srt://127.0.0.1:9000?latency=20000", 120000},
                      HoldCase{"srt://127.0.0.1:9000?latency=20000&rcvlatency=500000", 600000},
                      HoldCase{"srt://127.0.0.1:9000?peerlatency=1000000&mode=caller", 1100000},
                      HoldCase{"srt://127.0.0.1:9000?latency=0", 100000}));

struct NetworkNameCase {
    const char* name;
    bool reconnects;
    const char* shown;
};

std::ostream& operator<<(std::ostream& os, const NetworkNameCase& c) { return os << c.name; }

class NetworkNameTest : public ::testing::TestWithParam<NetworkNameCase> {};

// Live peers that may come back are opened again; datagram outputs never fail a write
// and files are no peer. Messages never show a URL's user, password or query.
TEST_P(NetworkNameTest, ReconnectsLivePeersAndShowsNoCredentials) {
    const NetworkNameCase& c = GetParam();
    EXPECT_EQ(sorvane::ReconnectableOutput(c.name), c.reconnects);
    EXPECT_EQ(sorvane::OutputNameForMessages(c.name), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NetworkNameTest,
    ::testing::Values(NetworkNameCase{"rtmp://127.0.0.1/live/key", true, "rtmp://127.0.0.1/live/key"},
                      NetworkNameCase{"RTMPS://host/app/key", true, "RTMPS://host/app/key"},
                      NetworkNameCase{"srt://127.0.0.1:9000?passphrase=secret1234", true, "srt://127.0.0.1:9000"},
                      NetworkNameCase{"tcp://127.0.0.1:5000/live.flv", true, "tcp://127.0.0.1:5000/live.flv"},
                      NetworkNameCase{"rtmp://user:pass@host:1935/live/key?token=t", true, "rtmp://host:1935/live/key"},
                      NetworkNameCase{"rtmp://host/live/a@b", true, "rtmp://host/live/a@b"},
                      NetworkNameCase{"udp://127.0.0.1:5000", false, "udp://127.0.0.1:5000"},
                      NetworkNameCase{"rtp://127.0.0.1:5004", false, "rtp://127.0.0.1:5004"},
                      NetworkNameCase{"out.mp4", false, "out.mp4"},
                      NetworkNameCase{"dir/what?.mkv", false, "dir/what?.mkv"}));

// A bare stream URL prepares an MPEG-TS output; no peer is needed for UDP.
TEST(OutputByScheme, InitPreparesTheSchemesContainer) {
    bool ok = false;
    const std::string log =
        CaptureStdout([&] { ok = Init("udp://127.0.0.1:9?pkt_size=1316", 640, 480, 4, 0, 30, "", false); });
    ASSERT_TRUE(ok) << log;
    ASSERT_NE(sorvane::gRecorder.out.First(), nullptr);
    EXPECT_STREQ(sorvane::gRecorder.out.First()->context->oformat->name, "mpegts");
    CaptureStdout([] { Stop(); });
    EXPECT_TRUE(IsDone());
}

TEST(OutputByScheme, UnknownSchemeWithoutExtensionKeepsTheMessage) {
    bool ok = true;
    const std::string log = CaptureStdout([&] { ok = Init("http://127.0.0.1:9/live", 640, 480, 4, 0, 30, "", false); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "Record: No Audio\nFailed to create output context.\n");
}

}  // namespace
