/*
 * Drives a whole recording through the library's public calls and supplies what tests need to
 * judge it. RecordFor runs Init, timed images, Stop and the wait for the end, while the log is
 * captured; the Expect functions then check the video stream and the number of frames. BlockImage
 * and ExpectedWindow form a pair, one making a picture and the other computing what a crop and
 * flip of it should look like. LogLines and TimestampLog collect callbacks under a mutex, and
 * TcpSink is a local receiver whose thread stores the bytes sent to it.
 */
#include "support/recording_helpers.h"

#include "video/video_encoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include "sorvane.h"
#include "support/stdout_capture.h"

namespace sorvane_test {

using Clock = std::chrono::steady_clock;

// Polls IsDone every 5 ms. It is asked before the deadline is checked, so even a bound of zero
// gets one real answer.
bool WaitUntilDone(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (IsDone()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// Scrambles the bits so that neighbouring block numbers get unrelated colours. Each step can be
// undone, so two different inputs never give the same output.
uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

std::vector<uint8_t> BlockImage(int width, int height, int bytesPerPixel, uint32_t seed, int block) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * bytesPerPixel);
    // Rounded up, so a partly visible last block has its own number: width 100 with blocks of 16
    // gives 7 per row. Rounded down, that block would share its number with the first one of the
    // next row.
    const int blocksPerRow = (width + block - 1) / block;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Depends on the block and the seed alone, so all pixels of a block get the same
            // colour and the same arguments reproduce the same image.
            const uint32_t h = Mix(static_cast<uint32_t>((y / block) * blocksPerRow + x / block) * 2654435761U ^
                                   Mix(seed));
            uint8_t* p = &image[(static_cast<size_t>(y) * width + x) * bytesPerPixel];
            // A grey level per block with a milder tint: crop and orientation show in
            // the luma, and block edges that fall between chroma samples (odd crop
            // offsets) cost little. Away from the extremes, where limited range clips.
            const int grey = 40 + static_cast<int>(h & 0xFF) * 176 / 255;
            // Both tints lie in -32..31 and grey in 40..216, so the colour bytes stay within
            // 8..248 and the casts below cannot wrap.
            const int tintR = static_cast<int>((h >> 8) & 0x3F) - 32;
            const int tintB = static_cast<int>((h >> 14) & 0x3F) - 32;
            p[0] = static_cast<uint8_t>(grey + tintR);
            p[1] = static_cast<uint8_t>(grey - (tintR + tintB) / 2);
            p[2] = static_cast<uint8_t>(grey + tintB);
            if (bytesPerPixel == 4) p[3] = static_cast<uint8_t>(h >> 24);
        }
    }
    return image;
}

// Builds the expected picture by walking the output and looking up where each pixel comes from.
// The flip acts inside the cropped window, not on the whole source: with outHeight 480 and flag 2,
// output row 0 is read from row cropY + 479. A fourth source byte is dropped, since the result has
// three per pixel. The window must lie inside the image; no bounds are checked.
std::vector<uint8_t> ExpectedWindow(const std::vector<uint8_t>& image, int srcWidth, int bytesPerPixel, int cropX,
                                    int cropY, int outWidth, int outHeight, int flag) {
    std::vector<uint8_t> out(static_cast<size_t>(outWidth) * outHeight * 3);
    const bool mirrored = flag == 1 || flag == 3;
    const bool upsideDown = flag == 2 || flag == 3;
    for (int r = 0; r < outHeight; ++r) {
        for (int c = 0; c < outWidth; ++c) {
            const int fromRow = upsideDown ? outHeight - 1 - r : r;
            const int fromCol = mirrored ? outWidth - 1 - c : c;
            const uint8_t* s =
                &image[(static_cast<size_t>(cropY + fromRow) * srcWidth + cropX + fromCol) * bytesPerPixel];
            uint8_t* d = &out[(static_cast<size_t>(r) * outWidth + c) * 3];
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

RecordResult RecordFor(const Recording& recording) {
    RecordResult result;
    // Declared outside the if because the default source returns a pointer into it, and it has to
    // live as long as images are sent.
    std::vector<uint8_t> fixed;
    ImageSource source = recording.image;
    if (!source) {
        fixed = BlockImage(recording.width, recording.height, recording.bytesPerPixel);
        source = [&fixed](int) { return fixed.data(); };
    }
    // Starts before Init so that the log also holds what a failed Init says.
    StdoutCapture capture;
    result.initOk = Init(recording.path.c_str(), recording.width, recording.height, recording.bytesPerPixel,
                         recording.flag, recording.fps, recording.micName.c_str(), recording.speaker);
    if (!result.initOk) {
        result.log = capture.Finish();
        return result;
    }
    if (recording.beforeFirstImage) recording.beforeFirstImage();

    // The source and the timecode function both see the 0-based number of the image; the count
    // goes up after the send.
    auto send = [&] {
        const uint8_t* image = source(result.images);
        if (recording.timecode)
            SendImgWithTimeCode(image, recording.timecode(result.images));
        else
            SendImg(image);
        ++result.images;
    };
    // The library starts its clock inside the first call; measuring from its return
    // leaves out the header write.
    send();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(recording.seconds));
    const auto interval = std::chrono::milliseconds(recording.sendIntervalMs);
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Send times lie on a fixed grid from the start, so a slow call does not shift the later ones.
    // The callback runs before each wait and can end the recording early by returning false.
    for (auto next = start + interval;; next += interval) {
        if (recording.whileRecording && !recording.whileRecording(seconds(), capture.Peek())) break;
        // Capped at the end, so an interval longer than the time left does not prolong the
        // recording.
        std::this_thread::sleep_until(std::min(next, end));
        if (Clock::now() >= end) break;
        send();
    }
    result.elapsedSeconds = seconds();
    for (int i = 0; i < recording.stopCalls; ++i) Stop();
    if (recording.afterStop) recording.afterStop();
    result.done = WaitUntilDone();
    // The log is closed after the wait, so it includes what is written while the recording is
    // being finished.
    result.log = capture.Finish();
    return result;
}

// Checks the stream's format first, then its packets one by one. A level of 0 means the one the
// encoder's own function gives for this size and rate. Bad packets are counted and reported once
// at the end, which keeps a broken file from printing a failure for each packet.
void ExpectRecordedVideo(const StreamInfo& video, int width, int height, int fps, int level) {
    EXPECT_EQ(video.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.profile, FF_PROFILE_H264_HIGH);
    EXPECT_EQ(video.level, level ? level : sorvane::H264LevelFor(width, height, fps));
    EXPECT_EQ(video.width, width);
    EXPECT_EQ(video.height, height);
    // An instrumented build on a small machine may not keep real time: the sampler then
    // drops frame slots, and each packet still sits at its own slot / fps.
    if (SORVANE_SANITIZED)
        EXPECT_LE(av_cmp_q(video.avgFrameRate, AVRational{fps, 1}), 0)
            << video.avgFrameRate.num << "/" << video.avgFrameRate.den;
    else
        EXPECT_EQ(av_cmp_q(video.avgFrameRate, AVRational{fps, 1}), 0)
            << video.avgFrameRate.num << "/" << video.avgFrameRate.den;
    ASSERT_GT(video.packets, 0);
    ASSERT_EQ(video.pts.size(), static_cast<size_t>(video.packets));
    size_t reordered = 0, offSchedule = 0;
    // Starts below the first slot, so slot 0 passes the test for a rising slot.
    int64_t slot = -1;
    for (size_t i = 0; i < video.pts.size(); ++i) {
        if (video.pts[i] != video.dts[i]) ++reordered;
        // The packet's slot: its index, or under instrumentation the nearest slot, which
        // must still come after the previous packet's. One tick of slack: a millisecond
        // time base cannot hold 1/30 s exactly.
        const int64_t next = SORVANE_SANITIZED
                                 ? av_rescale_q_rnd(video.pts[i] - video.pts[0], video.timeBase, AVRational{1, fps},
                                                    AV_ROUND_NEAR_INF)
                                 : static_cast<int64_t>(i);
        // In a millisecond time base at 30 fps, slots 1, 2 and 3 are due at 33, 67 and 100. A
        // writer that cuts 66.67 down to 66 is one tick off and still passes.
        const int64_t due = av_rescale_q(next, AVRational{1, fps}, video.timeBase);
        if (std::llabs(video.pts[i] - video.pts[0] - due) > 1 || next <= slot) ++offSchedule;
        slot = next;
    }
    EXPECT_EQ(reordered, 0u) << "packets whose dts differs from their pts";
    EXPECT_EQ(offSchedule, 0u) << "packets not at frame number / fps";
}

void ExpectFramesForLength(int64_t frames, double seconds, int fps) {
    // Slack for the host's view of start and stop, which brackets the library's.
    constexpr double kSlackFrames = 3;
    // The extra one is the frame at time 0: 4 seconds at 30 fps give 121.
    const double expected = seconds * fps + 1;
    if (SORVANE_SANITIZED) {
        // An instrumented build on a small machine may not keep real time; the schedule
        // still never runs ahead of the clock.
        EXPECT_GE(frames, 1) << seconds << " s at " << fps << " fps";
        EXPECT_LE(static_cast<double>(frames), expected + kSlackFrames) << seconds << " s at " << fps << " fps";
        return;
    }
    EXPECT_NEAR(static_cast<double>(frames), expected, kSlackFrames) << seconds << " s at " << fps << " fps";
}

// Gathers the values from the container first and then from each stream in order, so a key present
// in both appears more than once. A file that cannot be read gives an empty list.
std::vector<std::string> MetadataValues(const std::string& path, const std::string& key) {
    std::vector<std::string> values;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return values;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(raw, nullptr) < 0) return values;
    // av_dict_get compares keys without regard to case unless told otherwise.
    auto collect = [&](const AVDictionary* dict) {
        // Passing the previous entry back in continues the search after it, which finds repeated
        // keys.
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(dict, key.c_str(), e, 0))) values.emplace_back(e->value);
    };
    collect(raw->metadata);
    for (unsigned i = 0; i < raw->nb_streams; ++i) collect(raw->streams[i]->metadata);
    return values;
}

// Static because the callback is a plain function with no object to hand it. The lines therefore
// outlive a test, and Clear has to run before the next one that counts them.
std::mutex LogLines::mutex_;
std::vector<std::string> LogLines::lines_;

void LogLines::Callback(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> LogLines::Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, so the caller can go through it while more lines
    // arrive.
    return lines_;
}

void LogLines::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::mutex TimestampLog::mutex_;
std::vector<std::pair<int32_t, int64_t>> TimestampLog::calls_;

void TimestampLog::Callback(int32_t frameIndex, int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(frameIndex, milliseconds);
}

std::vector<std::pair<int32_t, int64_t>> TimestampLog::Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t TimestampLog::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
}

void TimestampLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

TcpSink::TcpSink(size_t closeAfterBytes) : closeAfter_(closeAfterBytes) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, and getsockname below reads back which it was.
    // Tests running side by side then do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_, 1) < 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        // On failure the thread is never started, so Finish returns at once with no bytes.
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&TcpSink::Serve, this);
}

TcpSink::~TcpSink() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    // Closed after the join, because Serve still polls and accepts on this socket until it ends.
    if (listener_ >= 0) close(listener_);
}

std::string TcpSink::Url(const std::string& name) const {
    return "tcp://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void TcpSink::Serve() {
    // Short polls so that quit_ ends the thread promptly.
    constexpr int kPollMs = 50;
    int client = -1;
    // Takes a single client. When quit_ comes first, client stays -1 and both the receive loop and
    // the close are skipped.
    while (!quit_ && client < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0) client = accept(listener_, nullptr, nullptr);
    }
    std::vector<uint8_t> buffer(64 * 1024);
    while (!quit_ && client >= 0) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
        // 0 is the sender's orderly close, a negative value an error; either one ends the stream.
        if (n <= 0) break;
        received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
        if (closeAfter_ && received_.size() >= closeAfter_) {
            // A peer that has gone takes no new connection either: the sender's
            // attempts to reconnect are refused.
            shutdown(listener_, SHUT_RDWR);
            break;
        }
    }
    if (client >= 0) close(client);
}

std::vector<uint8_t> TcpSink::Finish() {
    // Serve ends by itself at the sender's close; quit_ is the bound's way out.
    JoinWithin(thread_, quit_);
    // Read without a lock, which is fine because the thread that fills it has been joined.
    return received_;
}

// Joins a thread that may be stuck, by having a second thread raise quit once the bound has
// passed. The bound holds provided the thread looks at quit regularly, as Serve does at each poll.
// On return quit is true in either case, so it cannot tell a timeout from a normal end.
void JoinWithin(std::thread& thread, std::atomic<bool>& quit, std::chrono::milliseconds bound) {
    if (!thread.joinable()) return;
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
        const auto deadline = Clock::now() + bound;
        while (!joined && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quit = true;
    });
    thread.join();
    // Set after the join to release the watchdog early; it notices within about 10 ms and does not
    // sit out the whole bound.
    joined = true;
    watchdog.join();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes the buffer, so a full disk may show up here and not in fwrite.
    return std::fclose(f) == 0 && ok;
}

}  // namespace sorvane_test
