#include "core/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/url_secrets.h"
#include "core/valid_utf8.h"

namespace sorvane {

namespace {

// The host's callback and the calls of it in flight. Never destroyed: threads of a
// recording may still log while the process's statics go.
struct HostCallback {
    std::mutex mutex;
    std::condition_variable idle;     // a call ended, or a waiter came
    // All guarded by mutex.
    LogLineCallback callback = nullptr;
    uint64_t generation = 0;  // counts the replacements
    int currentCalls = 0;     // running calls of the callback set now
    int olderCalls = 0;       // running calls of callbacks replaced since they began
    int heldByWaiters = 0;    // calls of threads waiting in SetLogLineCallback (all older)
};
HostCallback& Host() {
    static HostCallback* host = new HostCallback;
    return *host;
}

// This thread's calls of the callback in flight (a callback that logs nests them).
thread_local int tInFlight = 0;

// Set by Init from the output's name.
std::atomic<bool> gToStderr{false};

bool HasCallback() {
    HostCallback& host = Host();
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.callback != nullptr;
}

// Hands the line to the callback; false when none is set.
bool CallHost(const char* line) {
    HostCallback& host = Host();
    LogLineCallback callback;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        callback = host.callback;
        if (!callback) return false;
        generation = host.generation;
        ++host.currentCalls;
    }
    ++tInFlight;
    callback(line);
    --tInFlight;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        --(generation == host.generation ? host.currentCalls : host.olderCalls);
    }
    host.idle.notify_all();
    return true;
}

// A line waiting for this thread's locks to go; raw pointers only in thread-local
// storage: a destructor there would keep the library loaded for the thread's life.
struct HeldLine {
    std::string text;
    bool ffmpeg;  // FFmpeg's, already UTF-8; else the library's own text
};
thread_local int tHoldDepth = 0;
thread_local std::vector<HeldLine>* tHeld = nullptr;

void WriteToStream(const std::string& text) {
    FILE* stream = gToStderr ? stderr : stdout;
    fputs(text.c_str(), stream);
    // A host that redirects stdout to a file or pipe still sees each message as it happens.
    fflush(stream);
}

// Hands each line of the text (without its line feed) to the callback; empty lines
// are only the spacing of the standard output and are left out. False when no
// callback was set (nothing was handed on).
bool EmitLines(const std::string& utf8) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        size_t end = utf8.find('\n', begin);
        if (end == std::string::npos) end = utf8.size();
        if (end > begin && !CallHost(utf8.substr(begin, end - begin).c_str())) return false;
        begin = end + 1;
    }
    return true;
}

void Deliver(const HeldLine& line) {
    if (line.ffmpeg) {
        if (!CallHost(line.text.c_str())) fprintf(stderr, "%s\n", line.text.c_str());
        return;
    }
    if (!HasCallback()) {
        WriteToStream(line.text);
        return;
    }
    EmitLines(LogTextToUtf8(line.text.c_str()));
}

// Out now, or held while this thread is under a lock.
void Send(HeldLine line) {
    if (tHoldDepth > 0) {
        if (!tHeld) tHeld = new std::vector<HeldLine>;
        tHeld->push_back(std::move(line));
        return;
    }
    Deliver(line);
}

// FFmpeg's lines come in pieces (a prefix, then the text); whole lines only go out.
std::mutex gFfmpegMutex;
std::string gFfmpegPending;  // guarded by gFfmpegMutex
int gFfmpegPrintPrefix = 1;  // guarded by gFfmpegMutex

void FfmpegLog(void* context, int level, const char* format, va_list args) {
    if (!HasCallback()) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    if (level > av_log_get_level()) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(gFfmpegMutex);
        char piece[1024];
        av_log_format_line2(context, level, format, args, piece, sizeof piece, &gFfmpegPrintPrefix);
        gFfmpegPending += piece;
        size_t end;
        while ((end = gFfmpegPending.find('\n')) != std::string::npos) {
            lines.push_back(gFfmpegPending.substr(0, end));
            gFfmpegPending.erase(0, end + 1);
        }
    }
    // Outside the lock: a callback that logs itself must not deadlock. FFmpeg names
    // the URLs it opens whole: their credentials and queries stay out of the host's log.
    for (const std::string& line : lines)
        if (!line.empty()) Send({ValidUtf8(HideUrlSecrets(line)), true});
}

// FFmpeg is a shared library that outlives an unloaded recorder: its log must not
// keep pointing into this one.
struct FfmpegLogRoute {
    std::atomic<bool> installed{false};
    void Install() {
        if (!installed.exchange(true)) av_log_set_callback(FfmpegLog);
    }
    ~FfmpegLogRoute() {
        if (installed) av_log_set_callback(av_log_default_callback);
    }
};
FfmpegLogRoute gFfmpegRoute;

}  // namespace

std::string LogTextToUtf8(const char* text) {
    std::string converted;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\xA3' && p[1] == '\xBA') {
            converted += "\xEF\xBC\x9A";  // U+FF1A FULLWIDTH COLON
            ++p;
        } else {
            converted += *p;
        }
    }
    return ValidUtf8(converted);
}

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (needed >= static_cast<int>(sizeof small)) {
        text.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    } else if (needed > 0) {
        text = small;
    }
    va_end(args);
    if (tHoldDepth > 0 && HasCallback()) {
        Send({std::move(text), false});
        return;
    }
    if (!EmitLines(LogTextToUtf8(text.c_str()))) WriteToStream(text);
}

void SetLogLineCallback(LogLineCallback callback) {
    if (callback) gFfmpegRoute.Install();
    HostCallback& host = Host();
    std::unique_lock<std::mutex> lock(host.mutex);
    host.callback = callback;
    ++host.generation;
    host.olderCalls += host.currentCalls;
    host.currentCalls = 0;
    // Calls of this thread (the callback replacing itself) and of other threads that
    // wait here inside a callback cannot end before the wait does: those are not waited for.
    host.heldByWaiters += tInFlight;
    host.idle.notify_all();
    host.idle.wait(lock, [&] { return host.olderCalls == host.heldByWaiters; });
    host.heldByWaiters -= tInFlight;
}

void DropLogCallbackAtExit() {
    HostCallback& host = Host();
    std::lock_guard<std::mutex> lock(host.mutex);
    host.callback = nullptr;
}

void LogToStandardError(bool toStderr) { gToStderr = toStderr; }

HostLogAfterLocks::HostLogAfterLocks() { ++tHoldDepth; }

HostLogAfterLocks::~HostLogAfterLocks() {
    if (--tHoldDepth > 0 || !tHeld) return;
    // Taken first: a callback that logs under a lock of its own call holds anew.
    std::vector<HeldLine>* held = tHeld;
    tHeld = nullptr;
    for (const HeldLine& line : *held) Deliver(line);
    delete held;
}

}  // namespace sorvane
