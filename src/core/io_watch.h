#pragma once
// Bounds the blocking operations on an FFmpeg context: FFmpeg calls Interrupt while
// it waits on a peer (connect, handshake, a send the receiver does not take, a read),
// and a true return ends the wait with AVERROR_EXIT. Armed by whoever runs the
// operation, one operation at a time; the fields are atomic because the callback may
// run on a thread of the protocol.
#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

namespace sorvane {

// Waits never longer than forever.
constexpr int64_t kNoBoundUs = INT64_MAX / 4;

class IoWatch {
public:
    // stopRequested: the recording's flag; once it is set, an operation ends at most
    // afterStopUs after the later of its start and Stop.
    void Watch(const std::atomic<bool>* stopRequested, int64_t afterStopUs) {
        stopRequested_ = stopRequested;
        afterStopUs_ = afterStopUs;
    }
    AVIOInterruptCB Callback() { return AVIOInterruptCB{&IoWatch::Interrupt, this}; }

    // One operation of at most boundUs starts now; End clears it.
    void Begin(int64_t boundUs);
    void End() { startUs_ = 0; }
    // A wait ran out: every later wait on this connection ends at once, so that
    // closing a peer that takes nothing does not hang either.
    bool Expired() const { return expired_.load(); }
    // A new connection: forget the expiry.
    void Clear();

private:
    static int Interrupt(void* opaque);

    const std::atomic<bool>* stopRequested_ = nullptr;
    int64_t afterStopUs_ = kNoBoundUs;
    std::atomic<int64_t> startUs_{0};  // av_gettime_relative at Begin; 0: nothing runs
    std::atomic<int64_t> boundUs_{0};
    std::atomic<int64_t> stopSeenUs_{0};  // when a wait first saw Stop
    std::atomic<bool> expired_{false};
};

// Arms the watch for the scope of one operation.
class WatchedOperation {
public:
    WatchedOperation(IoWatch& watch, int64_t boundUs) : watch_(watch) { watch_.Begin(boundUs); }
    ~WatchedOperation() { watch_.End(); }
    WatchedOperation(const WatchedOperation&) = delete;
    WatchedOperation& operator=(const WatchedOperation&) = delete;

private:
    IoWatch& watch_;
};

}  // namespace sorvane
