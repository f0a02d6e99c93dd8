// The auto-reset event as a Win32 event: unnamed, auto-reset, not signalled.
#include "core/event.h"

#include <windows.h>

namespace sorvane {

// Only exhausted kernel resources make the creation fail; the waits then return at
// once instead of blocking forever, and the loopback refuses the missing handle.
Event::Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Event::~Event() {
    if (handle_) CloseHandle(handle_);
}

void Event::Set() {
    if (handle_) SetEvent(handle_);
}

void Event::Wait() {
    if (handle_) WaitForSingleObject(handle_, INFINITE);
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
    if (!handle_) return false;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(handle_, wait) == WAIT_OBJECT_0;
}

void Event::Reset() {
    if (handle_) ResetEvent(handle_);
}

}  // namespace sorvane
