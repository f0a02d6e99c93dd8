/*
 * A flag under a mutex makes the event: Set raises it and the wait that sees it lowers it, so
 * several Sets before one wait count as one.
 */
#include "core/event.h"

namespace sorvane {

Event::Event() = default;
Event::~Event() = default;

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    cond_.notify_one();
}

void Event::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested once more at the timeout, so a Set arriving just then still counts.
    if (!cond_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

}  // namespace sorvane
