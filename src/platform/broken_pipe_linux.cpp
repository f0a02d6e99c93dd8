/*
 * Works on the calling thread's signal mask alone. The guard's constructor notes whether SIGPIPE
 * was already blocked or pending, and its destructor uses both to undo only what the guard
 * changed.
 */
#include "platform/broken_pipe.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace sorvane {
namespace {

sigset_t BrokenPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool Pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

void BlockBrokenPipeSignalOnThisThread() {
    const sigset_t set = BrokenPipeSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

BrokenPipeGuard::BrokenPipeGuard() {
    const sigset_t set = BrokenPipeSet();
    sigset_t before;
    // On failure wasBlocked_ stays true, so the destructor leaves the mask alone.
    if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return;
    wasBlocked_ = sigismember(&before, SIGPIPE) == 1;
    wasPending_ = wasBlocked_ || Pending();
}

BrokenPipeGuard::~BrokenPipeGuard() {
    if (wasBlocked_) return;
    const sigset_t set = BrokenPipeSet();
    // The signal of a failed write goes to the writing thread: taken here, it is ours.
    if (!wasPending_ && Pending()) {
        const timespec now{0, 0};
        // The zero timeout keeps this from waiting. It must precede the unblocking, which would
        // deliver the pending signal.
        sigtimedwait(&set, nullptr, &now);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace sorvane
