// The output's failure lines say why, on the line after the line they always had, in
// FFmpeg's words: an output that cannot be opened, and a packet that a full disk
// refuses. A URL is shown without its user, password and query.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/small_disk.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;

namespace {

// A port on 127.0.0.1 where nothing listens: a connection there is refused.
int ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct OpenCase {
    const char* name;
    std::string output;    // PORT: a closed port; DIR: the test's folder
    std::string expected;  // the whole log of Init
};

class OpenFailureTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureTest, SaysWhyOnTheLineAfter) {
    const OpenCase& c = GetParam();
    const std::string port = std::to_string(ClosedPort());
    const std::string dir = TestDir();
    const auto expand = [&](const std::string& text) { return Replace(Replace(text, "PORT", port), "DIR", dir); };
    const std::string output = expand(c.output);
    bool ok = true;
    const std::string log = CaptureStdout([&] { ok = Init(output.c_str(), 640, 480, 4, 0, 30, "", false); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, expand(c.expected));
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OpenFailureTest,
    ::testing::Values(
        OpenCase{"MissingFolder", "DIR/no-such-folder/clip.mkv",
                 "Record: No Audio\nCould not open output 'DIR/no-such-folder/clip.mkv'.\nNo such file or directory\n"},
        OpenCase{"RefusedWithCredentials", "tcp://user:secret@127.0.0.1:PORT/clip.ts?token=secret",
                 "Record: No Audio\nCould not open output 'tcp://127.0.0.1:PORT/clip.ts'.\nConnection refused\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputMessages, APacketTheFullDiskRefusesSaysTheDiskIsFull) {
    std::mt19937 random(11);
    std::vector<std::vector<uint8_t>> images(4, std::vector<uint8_t>(1920 * 1080 * 4));
    for (auto& image : images)
        for (auto& byte : image) byte = static_cast<uint8_t>(random());
    SmallDisk disk("3m");
    ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs (the tests run as root): " << disk.error();
    Recording recording;
    recording.path = disk.File("full.ts");
    recording.width = 1920;
    recording.height = 1080;
    recording.image = [&](int call) { return images[static_cast<size_t>(call) % images.size()].data(); };
    recording.seconds = 30;  // a bound: noise fills 3 MiB within seconds
    recording.whileRecording = [](double, const std::string&) { return GetRecordingStatus() == SORVANE_STATUS_RUNNING; };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_DISK_FULL) << result.log;
    EXPECT_NE(result.log.find("Error muxing packet\nNo space left on device\n"), std::string::npos) << result.log;
}

}  // namespace
