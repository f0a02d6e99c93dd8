// A TCP output that is lost and opened again: against a peer that accepts every
// connection and never reads (it is never "back", and the end is a lost output), and
// against one that cuts the first connection and keeps the second, which must carry
// a recording the container's reader takes, written with the first header's muxer
// options (fragmented MP4 and MOV can only be written so; Matroska keeps its
// one-second clusters).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvane.h"
#include "support/media_reader.h"
#include "support/recording_helpers.h"
#include "support/silent_peer.h"
#include "support/test_paths.h"

using namespace sorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Pictures that differ call by call, so the encoder makes more than the buffers hold.
ImageSource ChangingImages(std::vector<std::vector<uint8_t>>& images) {
    for (uint32_t seed = 1; seed <= 8; ++seed) images.push_back(BlockImage(640, 480, 4, seed, 4));
    return [&images](int call) { return images[call % images.size()].data(); };
}

// Lost at ~11 s (a write held for the 10 s bound), opened again into the same peer,
// which takes the new header into its buffers and then nothing: the output never
// came back, and the recording ends as a lost output.
TEST(NeverReadingPeer, IsLostAndNeverBackAndEndsAsALostOutput) {
    SilentPeer peer;
    ASSERT_GT(peer.Port(), 0);
    std::vector<std::vector<uint8_t>> images;
    Recording recording;
    recording.path = "tcp://127.0.0.1:" + std::to_string(peer.Port()) + "/stream.ts";
    recording.image = ChangingImages(images);
    recording.seconds = 17;
    Clock::time_point stopped;
    recording.afterStop = [&] { stopped = Clock::now(); };
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    EXPECT_TRUE(result.done) << result.log;
    EXPECT_LT(SecondsSince(stopped), 10.0) << result.log;
    EXPECT_GE(peer.Accepted(), 2u) << "never opened again:\n" << result.log;
    EXPECT_EQ(Count(result.log, "Output lost: no answer from the peer in time (" + recording.path + ")\n"), 1u)
        << result.log;
    EXPECT_EQ(Count(result.log, "Output back"), 0u) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_OUTPUT_LOST) << result.log;
}

// Reads and closes the first connection after `cutAfter` bytes, then keeps all
// that the second brings.
class CuttingPeer {
public:
    explicit CuttingPeer(size_t cutAfter) : listener_(ListenOnLoopback(&port_)), cutAfter_(cutAfter) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~CuttingPeer() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    CuttingPeer(const CuttingPeer&) = delete;
    CuttingPeer& operator=(const CuttingPeer&) = delete;
    int Port() const { return port_; }
    // Waits (bounded) for the second connection's end; what it brought.
    std::vector<uint8_t> Second() {
        const auto deadline = Clock::now() + kDoneBound;
        while (!ended_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(mutex_);
        return second_;
    }

private:
    // Reads from fd until its end, quit, or (cut > 0) cut bytes; appends to kept.
    bool ReadFrom(int fd, size_t cut, std::vector<uint8_t>* kept) {
        uint8_t bytes[65536];
        size_t taken = 0;
        while (!quit_ && (cut == 0 || taken < cut)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(fd, bytes, sizeof bytes);
            if (n <= 0) return true;
            taken += static_cast<size_t>(n);
            if (kept) {
                std::lock_guard<std::mutex> lock(mutex_);
                kept->insert(kept->end(), bytes, bytes + n);
            }
        }
        return false;
    }
    int AcceptOne() {
        while (!quit_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return accept(listener_, nullptr, nullptr);
        }
        return -1;
    }
    void Serve() {
        const int first = AcceptOne();
        if (first < 0) return;
        ReadFrom(first, cutAfter_, nullptr);
        close(first);
        const int second = AcceptOne();
        if (second < 0) return;
        ReadFrom(second, 0, &second_);
        close(second);
        ended_ = true;
    }

    int port_ = 0;  // before listener_: set while it is made
    int listener_ = -1;
    size_t cutAfter_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::vector<uint8_t> second_;
    std::thread thread_;
};

// The timestamps of Matroska's clusters, in stream order: each Cluster element
// (ID 1F 43 B6 75) opens with its Timestamp (ID E7, in milliseconds), after its
// CRC-32 (ID BF) when it has one.
std::vector<int64_t> ClusterTimes(const std::vector<uint8_t>& b) {
    const auto vint = [&](size_t& at, bool keepMarker) -> uint64_t {
        if (at >= b.size()) return 0;
        int length = 1;
        while (length <= 8 && !(b[at] & (0x80 >> (length - 1)))) ++length;
        uint64_t value = keepMarker ? b[at] : b[at] & (0xFF >> length);
        for (int i = 1; i < length && at + i < b.size(); ++i) value = (value << 8) | b[at + i];
        at += length;
        return value;
    };
    std::vector<int64_t> times;
    for (size_t at = 0; at + 4 < b.size(); ++at) {
        if (!(b[at] == 0x1F && b[at + 1] == 0x43 && b[at + 2] == 0xB6 && b[at + 3] == 0x75)) continue;
        size_t next = at + 4;
        vint(next, false);  // the cluster's size (unknown while live)
        uint64_t id = vint(next, true);
        if (id == 0xBF) {  // a CRC-32 of the cluster comes first
            next += vint(next, false);
            id = vint(next, true);
        }
        if (id != 0xE7) continue;
        const uint64_t size = vint(next, false);
        int64_t value = 0;
        for (uint64_t i = 0; i < size && next + i < b.size(); ++i) value = (value << 8) | b[next + i];
        times.push_back(value);
    }
    return times;
}

struct ReopenCase {
    const char* extension;
    const char* format;  // as the reader names it
};

class ReopenedConnectionTest : public ::testing::TestWithParam<ReopenCase> {};

TEST_P(ReopenedConnectionTest, CarriesAReadableRecordingWithTheFirstHeadersOptions) {
    const ReopenCase& c = GetParam();
    CuttingPeer peer(4096);
    ASSERT_GT(peer.Port(), 0);
    Recording recording;
    recording.path = "tcp://127.0.0.1:" + std::to_string(peer.Port()) + "/stream." + c.extension;
    // Lost within the first seconds (the peer cuts at 4 KiB), back 5 s after the reopen.
    recording.seconds = 12;
    const RecordResult result = RecordFor(recording);
    ASSERT_TRUE(result.initOk) << result.log;
    ASSERT_TRUE(result.done) << result.log;
    EXPECT_EQ(Count(result.log, "Output lost: "), 1u) << result.log;
    EXPECT_EQ(Count(result.log, "Output back: " + recording.path + "\n"), 1u) << result.log;
    EXPECT_EQ(GetRecordingStatus(), SORVANE_STATUS_COMPLETE) << result.log;

    const std::vector<uint8_t> second = peer.Second();
    const std::string file = TestFile(std::string("second.") + c.extension);
    ASSERT_TRUE(WriteFile(file, second));
    const MediaInfo info = ReadMedia(file);
    ASSERT_TRUE(info.opened) << second.size() << " bytes";
    EXPECT_NE(info.format.find(c.format), std::string::npos) << info.format;
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GE(video->keyframes, 1);
    // The first connection took the first seconds at most; the rest is the second's.
    EXPECT_GE(static_cast<int64_t>(DecodeVideo(file, 100000).size()), 6 * 30);
    if (std::string(c.extension) == "mkv") {
        const std::vector<int64_t> clusters = ClusterTimes(second);
        ASSERT_GE(clusters.size(), 2u);
        for (size_t i = 1; i < clusters.size(); ++i)
            EXPECT_LE(clusters[i] - clusters[i - 1], 1100) << "cluster " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, ReopenedConnectionTest,
                         ::testing::Values(ReopenCase{"mp4", "mp4"}, ReopenCase{"mov", "mov"},
                                           ReopenCase{"mkv", "matroska"}),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
