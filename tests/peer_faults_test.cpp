// Network peers that stall or go away: a listener that accepts and never answers
// (Init must give up), one that accepts and never reads (Stop must still end the
// recording), and a private RTMP server (scripts/rtmp-server) stopped while a stream
// is published to it, started again on the same port or never. What the server
// recorded is read back and decoded.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/silent_peer.h"
#include "support/stdout_capture.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct SilentOpenCase {
    const char* name;
    const char* url;    // PORT stands for the peer's port
    const char* shown;  // how the message names it
};

class SilentPeerInitTest : public ::testing::TestWithParam<SilentOpenCase> {};

// Today's bound is 10 s; 20 s leaves room for a slow machine.
TEST_P(SilentPeerInitTest, InitGivesUpWithAMessageNamingTheOutput) {
    const SilentOpenCase& c = GetParam();
    SilentPeer peer;
    ASSERT_GT(peer.Port(), 0);
    const std::string port = std::to_string(peer.Port());
    const std::string url = Replace(c.url, "PORT", port);
    StdoutCapture capture;
    const auto start = Clock::now();
    const bool ok = Init(url.c_str(), 640, 480, 4, 0, 30, "", false);
    const double seconds = SecondsSince(start);
    const std::string log = capture.Finish();
    EXPECT_FALSE(ok);
    EXPECT_LT(seconds, 20.0);
    EXPECT_GE(peer.Accepted(), 1u) << "the peer was never reached";
    const std::string shown = Replace(c.shown, "PORT", port);
    EXPECT_NE(log.find("Init: the output '" + shown + "' gave no answer within 10 s\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(IsDone(), true) << "a refused Init leaves nothing to wait for";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SilentPeerInitTest,
    ::testing::Values(SilentOpenCase{"rtmp", "rtmp://127.0.0.1:PORT/live/key", "rtmp://127.0.0.1:PORT/live/key"},
                      SilentOpenCase{"rtmps", "rtmps://127.0.0.1:PORT/live/key", "rtmps://127.0.0.1:PORT/live/key"},
                      SilentOpenCase{"credentials", "rtmp://user:secret@127.0.0.1:PORT/live/key?auth=secret",
                                     "rtmp://127.0.0.1:PORT/live/key"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new picture every call, so the encoder makes far more than the socket buffers hold.
ImageSource ChangingImages(std::vector<std::vector<uint8_t>>& images) {
    for (uint32_t seed = 1; seed <= 8; ++seed) images.push_back(BlockImage(640, 480, 4, seed, 4));
    return [&images](int call) { return images[call % images.size()].data(); };
}

class NeverReadingPeerTest : public ::testing::TestWithParam<const char*> {};

// Bound: 5 s per write after Stop, and a slow machine's drain on top.
TEST_P(NeverReadingPeerTest, StopEndsTheRecordingWithinBound) {
    SilentPeer peer;
    ASSERT_GT(peer.Port(), 0);
    std::vector<std::vector<uint8_t>> images;
    Recording recording;
    recording.path = "tcp://127.0.0.1:" + std::to_string(peer.Port()) + "/" + GetParam();
    recording.image = ChangingImages(images);
    recording.seconds = 4;
    Clock::time_point stopped;
    recording.afterStop = [&] { stopped = Clock::now(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    EXPECT_TRUE(result.done) << result.log;
    EXPECT_LT(SecondsSince(stopped), 10.0) << result.log;
    EXPECT_NE(result.log.find("All done!"), std::string::npos) << result.log;
}

INSTANTIATE_TEST_SUITE_P(Containers, NeverReadingPeerTest, ::testing::Values("stream.ts", "stream.flv", "stream.mkv"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(name.find('.') + 1);
                         });

// A private RTMP server of the test's own, stopped at the end.
class RtmpServer {
public:
    RtmpServer() : dir_(TestDir() + "/rtmp") { started_ = Run("start"); }
    ~RtmpServer() { Run("stop"); }
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    bool Run(const std::string& verb) const {
        const std::string command =
            std::string(SORVANE_SOURCE_DIR) + "/scripts/rtmp-server " + verb + " '" + dir_ + "' >/dev/null";
        return std::system(command.c_str()) == 0;
    }
    bool started() const { return started_; }
    std::string Url(const std::string& key) const {
        std::ifstream file(dir_ + "/port");
        int port = 0;
        file >> port;
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + key;
    }
    std::string Recorded(const std::string& key) const { return dir_ + "/record/" + key + ".flv"; }
    std::string DoneMarker(const std::string& key) const { return dir_ + "/record/" + key + ".done"; }
    // The server leaves the marker once it closed its file of the stream.
    bool WaitClosed(const std::string& key) const {
        const auto deadline = Clock::now() + kDoneBound;
        while (!std::filesystem::exists(DoneMarker(key))) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    std::string dir_;
    bool started_ = false;
};

// Runs the server's verbs at their times (seconds after the first image) on a
// thread of its own, so the host keeps sending pictures meanwhile.
class ServerSchedule {
public:
    struct Step {
        double at;
        std::string verb;
    };
    ServerSchedule(const RtmpServer& server, std::vector<Step> steps) : server_(server), steps_(std::move(steps)) {}
    ~ServerSchedule() {
        if (thread_.joinable()) thread_.join();
    }
    void Begin() {
        const auto start = Clock::now();
        thread_ = std::thread([this, start] {
            for (const Step& step : steps_) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(step.at)));
                if (step.verb == "resume") std::filesystem::remove(server_.DoneMarker(key));
                if (!server_.Run(step.verb)) failed = true;
            }
        });
    }
    std::string key;
    std::atomic<bool> failed{false};

private:
    const RtmpServer& server_;
    std::vector<Step> steps_;
    std::thread thread_;
};

int64_t DecodedFrames(const std::string& file) { return static_cast<int64_t>(DecodeVideo(file, 100000).size()); }

TEST(RtmpServerFaults, StreamComesBackWhenTheServerReturnsOnTheSamePort) {
    RtmpServer server;
    ASSERT_TRUE(server.started()) << "scripts/rtmp-server could not start nginx";
    const std::string key = "comes_back";
    ServerSchedule schedule(server, {{6, "stop"}, {9, "resume"}});
    schedule.key = key;
    Recording recording;
    recording.path = server.Url(key);
    recording.seconds = 20;
    recording.beforeFirstImage = [&] { schedule.Begin(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    ASSERT_FALSE(schedule.failed);
    EXPECT_EQ(Count(result.log, "Output lost: "), 1u) << result.log;
    EXPECT_EQ(Count(result.log, "Output back: " + recording.path + "\n"), 1u) << result.log;
    EXPECT_EQ(Count(result.log, "Output gone"), 0u) << result.log;
    ASSERT_TRUE(server.WaitClosed(key));

    // Both publications in one file: 6 s before the stop and about 10 s after.
    const std::string file = server.Recorded(key);
    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened) << file;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GE(video->durationSeconds, 14.0);
    EXPECT_GE(video->keyframes, 2);
    EXPECT_GE(DecodedFrames(file), 14 * 30);
}

TEST(RtmpServerFaults, ServerGoneForGoodEndsTheRecordingKeepingWhatWasRecorded) {
    RtmpServer server;
    ASSERT_TRUE(server.started()) << "scripts/rtmp-server could not start nginx";
    const std::string key = "gone";
    ServerSchedule schedule(server, {{5, "stop"}});
    schedule.key = key;
    Recording recording;
    recording.path = server.Url(key);
    recording.seconds = 90;  // the library gives up first, after 60 s of trying
    recording.beforeFirstImage = [&] { schedule.Begin(); };
    recording.whileRecording = [](double, const std::string& log) { return log.find("Output gone") == std::string::npos; };
    Clock::time_point stopped;
    recording.afterStop = [&] { stopped = Clock::now(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    EXPECT_TRUE(result.done) << result.log;
    EXPECT_LT(SecondsSince(stopped), 10.0);
    EXPECT_LT(result.elapsedSeconds, 80.0) << result.log;
    EXPECT_GT(result.elapsedSeconds, 60.0) << result.log;
    EXPECT_EQ(Count(result.log, "Output lost: "), 1u) << result.log;
    EXPECT_EQ(Count(result.log, "Output back"), 0u) << result.log;
    EXPECT_EQ(Count(result.log, "Output gone: no connection to " + recording.path), 1u) << result.log;

    // The server got 5 s less what the encoder held back (40 frames) and what was
    // on its way when it stopped.
    const std::string file = server.Recorded(key);
    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened) << file;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GE(video->durationSeconds, 2.0);
    EXPECT_GE(DecodedFrames(file), 2 * 30);
}

}  // namespace
