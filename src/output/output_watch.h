#pragma once
// Bounds every blocking operation on the output: FFmpeg calls Interrupt while it
// waits on a peer (connect, handshake, a send the receiver does not take), and a
// true return ends the wait with AVERROR_EXIT. Armed by whoever runs the operation
// (the host thread during Init and the first image, the mux thread after), one
// operation at a time; the fields are atomic because the callback may run on a
// thread of the protocol.
#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

namespace sorvane {

// Opening a network output (connect, handshake, publish) and writing its header.
constexpr int64_t kOutputOpenBoundUs = 10 * 1000000LL;
// One write the peer does not take while recording: past it the output counts as lost.
constexpr int64_t kOutputWriteBoundUs = 10 * 1000000LL;
// After Stop, one write may wait this long: the rest of the drain must not hang.
constexpr int64_t kOutputWriteAfterStopBoundUs = 5 * 1000000LL;

class OutputWatch {
public:
    // stopRequested: the recording's flag; after it the shorter bound applies.
    void Watch(const std::atomic<bool>* stopRequested) { stopRequested_ = stopRequested; }
    AVIOInterruptCB Callback() { return AVIOInterruptCB{&OutputWatch::Interrupt, this}; }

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
    std::atomic<int64_t> startUs_{0};  // av_gettime_relative at Begin; 0: nothing runs
    std::atomic<int64_t> boundUs_{0};
    std::atomic<int64_t> stopSeenUs_{0};  // when a wait first saw Stop
    std::atomic<bool> expired_{false};
};

// Arms the watch for the scope of one operation.
class WatchedOperation {
public:
    WatchedOperation(OutputWatch& watch, int64_t boundUs) : watch_(watch) { watch_.Begin(boundUs); }
    ~WatchedOperation() { watch_.End(); }
    WatchedOperation(const WatchedOperation&) = delete;
    WatchedOperation& operator=(const WatchedOperation&) = delete;

private:
    OutputWatch& watch_;
};

}  // namespace sorvane
