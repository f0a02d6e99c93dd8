#pragma once
// Drives the library the way a host does (Init, SendImg at a steady rate, Stop, IsDone
// polled within a bound), plus the pictures, callbacks and peers the end-to-end tests
// need to check a recording by reading it back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/media_reader.h"

namespace sorvane_test {

// How long a finished recording may take to report IsDone after Stop. Generous: the
// drain sleeps per queued frame and the flush per held-back packet, and CI is slow.
constexpr std::chrono::seconds kDoneBound{30};

// Polls IsDone until it returns 1 or the bound passes; true when it did.
bool WaitUntilDone(std::chrono::milliseconds bound = kDoneBound);

// An image of square blocks, each of its own colour (and alpha, for RGBA), so a shifted
// crop window or a wrong orientation changes almost every pixel. Different seeds give
// different pictures. Rows without gaps, first row on top.
std::vector<uint8_t> BlockImage(int width, int height, int bytesPerPixel, uint32_t seed = 1, int block = 16);

// The outWidth x outHeight window at (cropX, cropY) of an image, oriented by flag
// (0 none, 1 mirror, 2 upside down, 3 rotated by 180 degrees), as RGB24.
std::vector<uint8_t> ExpectedWindow(const std::vector<uint8_t>& image, int srcWidth, int bytesPerPixel, int cropX,
                                    int cropY, int outWidth, int outHeight, int flag);

// What the host pushes on its n-th SendImg call (0-based). The pointer must stay
// valid until the next call.
using ImageSource = std::function<const uint8_t*(int call)>;

struct Recording {
    std::string path;
    int width = 640, height = 480, bytesPerPixel = 4, flag = 0, fps = 30;
    std::string micName;      // passed to Init as they are
    bool speaker = false;
    double seconds = 1.0;     // first image to Stop
    int sendIntervalMs = 10;  // how often the host repaints
    ImageSource image;        // default: one fixed BlockImage
    // When set, images go through SendImgWithTimeCode with the call's timecode.
    std::function<const char*(int call)> timecode;
    // Called once after Init and before the first image (e.g. to set a callback).
    std::function<void()> beforeFirstImage;
    // Called after every image with the seconds since the first one and the log so
    // far; false ends the recording early.
    std::function<bool(double seconds, const std::string& log)> whileRecording;
    int stopCalls = 1;
    // Called right after Stop, while the recording is still being finished.
    std::function<void()> afterStop;
};

struct RecordResult {
    bool initOk = false;
    bool done = false;          // IsDone returned 1 within kDoneBound after Stop
    double elapsedSeconds = 0;  // first image to Stop, as the host measured it
    int images = 0;             // SendImg calls made
    std::string log;            // everything the library printed, Init to done
};

// Init, images every sendIntervalMs for `seconds` (or until whileRecording says no),
// Stop, then IsDone polled within kDoneBound. Nothing after a failed Init.
RecordResult RecordFor(const Recording& recording);

// Checks a read-back video stream: H.264 High at the library's level (H264LevelFor) or
// at `level` when given, the given size and frame rate, no B-frames (every dts equals
// its pts) and one packet per frame, the i-th at i / fps seconds (in an instrumented
// build, which may not keep real time and drop slots: each at its own slot / fps, in
// order).
void ExpectRecordedVideo(const StreamInfo& video, int width, int height, int fps, int level = 0);

// Checks that `frames` is what the sampler's absolute schedule gives for a recording
// of `seconds`: one frame at the start, one per 1/fps after it, and at most one more
// for an image that came just before Stop.
void ExpectFramesForLength(int64_t frames, double seconds, int fps);

// Every value stored under `key` (any letter case) in the container's metadata or in
// any stream's: muxers put the timecode in different places.
std::vector<std::string> MetadataValues(const std::string& path, const std::string& key);

// Keeps every line the library's log callback receives, in call order.
class LogLines {
public:
    static void Callback(const char* line);
    static std::vector<std::string> Lines();
    static void Clear();

private:
    static std::mutex mutex_;
    static std::vector<std::string> lines_;
};

// Keeps every timestamp callback of the library, in call order.
class TimestampLog {
public:
    static void Callback(int32_t frameIndex, int64_t milliseconds);
    static std::vector<std::pair<int32_t, int64_t>> Calls();
    static size_t Count();
    static void Clear();

private:
    static std::mutex mutex_;
    static std::vector<std::pair<int32_t, int64_t>> calls_;
};

// A TCP peer on 127.0.0.1 that accepts one connection and keeps what it receives,
// optionally closing its end after `closeAfterBytes` bytes.
class TcpSink {
public:
    explicit TcpSink(size_t closeAfterBytes = 0);
    ~TcpSink();
    TcpSink(const TcpSink&) = delete;
    TcpSink& operator=(const TcpSink&) = delete;

    int Port() const { return port_; }
    // An output name for the library whose extension picks the container.
    std::string Url(const std::string& name) const;
    // Waits (bounded) until the sender closed the connection or this end did, then
    // returns the bytes received.
    std::vector<uint8_t> Finish();

private:
    void Serve();

    int listener_ = -1;
    int port_ = 0;
    size_t closeAfter_ = 0;
    std::atomic<bool> quit_{false};
    std::vector<uint8_t> received_;
    std::thread thread_;
};

// Joins a thread that ends by itself; past `bound`, sets `quit` for it to stop.
void JoinWithin(std::thread& thread, std::atomic<bool>& quit, std::chrono::milliseconds bound = kDoneBound);

// Writes bytes to a file; true on success.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sorvane_test
