// An output URL's user, password, query and SRT passphrase never reach the host's
// log: neither through the library's own lines nor through FFmpeg's.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/url_secrets.h"
#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/stdout_capture.h"

namespace {

struct LineCase {
    const char* name;
    const char* line;
    const char* shown;
};

class HideUrlSecretsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HideUrlSecretsTest, EveryUrlInTheLineLosesItsCredentialsAndQuery) {
    EXPECT_EQ(sorvane::HideUrlSecrets(GetParam().line), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HideUrlSecretsTest,
    ::testing::Values(
        LineCase{"TcpConnectionFailed",
                 "[tcp @ 0x55d] Connection to tcp://bob:hunter2@127.0.0.1:1?x=token failed: Connection refused",
                 "[tcp @ 0x55d] Connection to tcp://127.0.0.1:1 failed: Connection refused"},
        LineCase{"SrtPassphrase", "[srt @ 0x1] Connection to srt://10.0.0.1:9000?passphrase=abcdefghij&latency=20 failed",
                 "[srt @ 0x1] Connection to srt://10.0.0.1:9000 failed"},
        LineCase{"Quoted", "Opening 'rtmp://u:p@host/app/key?token=t' for writing",
                 "Opening 'rtmp://host/app/key' for writing"},
        LineCase{"TwoUrls", "a http://x:y@h1/p?q=1 b udp://h2:5?pkt_size=1316", "a http://h1/p b udp://h2:5"},
        LineCase{"AtInThePathIsKept", "rtmp://host/app/user@example", "rtmp://host/app/user@example"},
        LineCase{"NoUrl", "using cpu capabilities: MMX2 SSE2Fast", "using cpu capabilities: MMX2 SSE2Fast"},
        LineCase{"AtTheEnd", "tcp://user:pw@h:1", "tcp://h:1"},
        LineCase{"SchemeAfterPunctuation", "(srt://h:1?passphrase=p)", "(srt://h:1"},
        LineCase{"BareSeparator", "a :// b", "a :// b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailingOutput {
    const char* name;
    const char* url;  // nobody listens at port 1
    std::vector<const char*> secrets;
    const char* ffmpegPrefix;  // FFmpeg's own line about the failure starts so
};

class FailingOutputTest : public ::testing::TestWithParam<FailingOutput> {};

TEST_P(FailingOutputTest, NoLineTheHostReceivesCarriesASecret) {
    const FailingOutput& c = GetParam();
    sorvane_test::StdoutCapture quiet;
    SetLogCallback(sorvane_test::LogLines::Callback);
    EXPECT_FALSE(Init(c.url, 640, 480, 4, 0, 30, "", false));
    SetLogCallback(nullptr);
    std::string text;
    const std::vector<std::string> lines = sorvane_test::LogLines::Lines();
    for (const std::string& line : lines) text += line + "\n";
    bool ffmpegLine = false;
    for (const std::string& line : lines) ffmpegLine |= line.rfind(c.ffmpegPrefix, 0) == 0;
    EXPECT_TRUE(ffmpegLine) << "FFmpeg said nothing about the failure: nothing to check\n" << text;
    for (const char* secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(text.find("Could not open output"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailingOutputTest,
    ::testing::Values(FailingOutput{"Tcp",
                                    "tcp://bob:hunter2@127.0.0.1:1?x=token-5c1e",
                                    {"hunter2", "bob:", "token-5c1e", "?x="},
                                    "[tcp @"},
                      FailingOutput{"Srt",
                                    "srt://carol:pw-9f2a@127.0.0.1:1?passphrase=phrase-9f2a-secret&pbkeylen=16",
                                    {"pw-9f2a", "carol:", "phrase-9f2a-secret", "passphrase="},
                                    "[srt @"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
