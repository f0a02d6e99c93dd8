#pragma once
// Auto-reset event: one Wait consumes one Set; a Set with nobody waiting is kept
// until the next Wait. Any thread may call any member. On Windows it is a Win32
// event, so the audio engine can set it too (NativeHandle).
#include <chrono>
#ifndef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace sorvane {

class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Wait();
    // False when the time ran out without a Set.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Forgets a Set that nobody has waited for.
    void Reset();

#ifdef _WIN32
    // The event's HANDLE, for system calls that signal it.
    void* NativeHandle() const { return handle_; }

private:
    void* handle_;
#else
private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;  // guarded by mutex_
#endif
};

}  // namespace sorvane
