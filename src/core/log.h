#pragma once
// The recorder's log. Message texts are fixed; the full-width colon of the thread
// prefixes is the GBK byte pair A3 BA. Each message goes to the host's log callback
// when one is set (as UTF-8 lines), else to standard output, or to standard error
// while the recording's output is standard output itself.
//
// The host's callback is never called under a lock of the library: it may call any
// export (Stop, Init, SetLogCallback). Code that logs while it holds a lock declares a
// HostLogAfterLocks before the lock; the lines wait for it.

#include <string>

#define SV_COLON "\xA3\xBA"

namespace sorvane {

typedef void (*LogLineCallback)(const char* line);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the host's callback (null: back to the standard streams). The first
// callback also routes FFmpeg's messages (its encoders' too) through it. When it
// returns, no call of the old callback runs or will start, except those the calling
// thread is itself inside (a callback that replaces itself). Any thread.
void SetLogLineCallback(LogLineCallback callback);

// Forgets the host's callback without waiting for calls in flight: for the process's
// exit, where the host's objects are going and other threads may be gone for good.
void DropLogCallbackAtExit();

// Standard error instead of standard output for the messages without a callback.
void LogToStandardError(bool toStderr);

// While one lives on a thread, the lines that thread logs for the host's callback are
// held, and handed to the callback in order when the outermost one ends. Declared
// before a lock it ends after the lock's release. Lines without a callback go out at
// once (no host code runs for them).
class HostLogAfterLocks {
public:
    HostLogAfterLocks();
    ~HostLogAfterLocks();
    HostLogAfterLocks(const HostLogAfterLocks&) = delete;
    HostLogAfterLocks& operator=(const HostLogAfterLocks&) = delete;
};

// A message's text for the callback: the GBK colon as U+FF1A, any other byte that is
// not UTF-8 as U+FFFD. Exposed for the tests.
std::string LogTextToUtf8(const char* text);

}  // namespace sorvane
