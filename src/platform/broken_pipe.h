#pragma once
// A write into a pipe or socket whose reader is gone raises SIGPIPE, which ends the
// process by default. The library keeps it from its own writes, so that they fail
// with EPIPE instead; the host's disposition of the signal is never changed.
// No-ops where there is no such signal.
namespace sorvane {

// Blocks SIGPIPE on the calling thread for the rest of its life: the library's own
// threads, at their start.
void BlockBrokenPipeSignalOnThisThread();

// Blocks SIGPIPE on the calling thread (a host's) for its scope; one raised by the
// scope's writes is discarded before the thread's own mask comes back, so it never
// reaches the host.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    bool wasBlocked_ = true;  // nothing to undo
    bool wasPending_ = false;  // the host's own SIGPIPE, kept for it
};

}  // namespace sorvane
