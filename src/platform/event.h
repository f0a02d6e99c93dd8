#pragma once
// Auto-reset event: one Wait consumes one Set; a Set with nobody waiting is kept
// until the next Wait. Any thread may call any member.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sorvane {

class Event {
public:
    void Set();
    void Wait();
    // False when the time ran out without a Set.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Forgets a Set that nobody has waited for.
    void Reset();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;  // guarded by mutex_
};

}  // namespace sorvane
